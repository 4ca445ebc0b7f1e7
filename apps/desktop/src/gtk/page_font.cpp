/*
 * Finds the page's font family in two independent steps: a fontconfig listing tells whether the
 * preferred family exists, and GTK's settings supply the fallback name. The first step's bool is
 * passed into the second, so they can run on different threads.
 */
#include "page_font.hpp"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

namespace qel::desktop::gtk {
namespace {

constexpr const char* preferred_family = "Inter";

bool installed(const char* family) {
  FcPattern* pattern = FcPatternCreate();
  // Fontconfig merges listed fonts that agree in the requested fields, so the count below isn't
  // one of font files; only zero or more matters.
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  bool found = false;
  if (pattern && fields && FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family))) {
    // Lists only fonts of exactly this family: no substitute counts.
    if (FcFontSet* fonts = FcFontList(nullptr, pattern, fields)) {
      found = fonts->nfont > 0;
      FcFontSetDestroy(fonts);
    }
  }
  if (fields) FcObjectSetDestroy(fields);
  if (pattern) FcPatternDestroy(pattern);
  return found;
}

// The family of GTK's font name ("Cantarell 11" gives "Cantarell").
std::string interface_family() {
  std::string family;
  GtkSettings* settings = gtk_settings_get_default();
  gchar* name = nullptr;
  if (settings) g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name) {
    PangoFontDescription* description = pango_font_description_from_string(name);
    // The family belongs to the description and may be null, so it is copied before the free.
    if (const char* named = pango_font_description_get_family(description)) family = named;
    pango_font_description_free(description);
    g_free(name);
  }
  return family;
}

}  // namespace

bool preferred_family_installed() { return installed(preferred_family); }

std::string page_font_family(bool preferred_installed) {
  if (preferred_installed) return preferred_family;
  std::string family = interface_family();
  return family.empty() ? std::string("sans-serif") : family;
}

}  // namespace qel::desktop::gtk
