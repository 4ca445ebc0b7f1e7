#include "bridge.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "automation_trace.hpp"
#include "context.hpp"
#include "main_thread.hpp"
#include "qel/desktop/answer.hpp"
#include "qel/desktop/dispatcher.hpp"

namespace qel::desktop::gtk {
namespace {

constexpr const char* foreign_origin = "IPC call from a foreign origin refused";
constexpr const char* malformed_call = "malformed IPC call: expected {cmd: string, args: object}";

// Calls received and calls answered, for the automation trace.
std::atomic<std::uint64_t> calls_received{0};
std::atomic<std::uint64_t> calls_answered{0};

// One call's way back to the page. The reply is answered once, on the main thread;
// the channels opened for the call close when the answer is produced, so a payload
// sent afterwards is dropped.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  GWeakRef view;
  std::uint64_t number = ++calls_received;  // the trace's name of the call
  std::string name;
  // Orders the answer after every payload queued before it: both are queued under
  // this lock, and no payload is queued once `answered` is set.
  std::mutex order;
  bool answered = false;

  PendingCall(WebKitScriptMessageReply* r, JSCContext* c, WebKitWebView* v)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {
    g_weak_ref_init(&view, v);
  }
  // The last reference may go on the worker that answered the call, when the main
  // thread has already sent the answer: the reply and the script context belong to
  // the web engine, which is used from the main thread only, so they are released
  // there. (Released on the worker, they raced the main thread's own use of the
  // engine, and a driver call or a later bridge answer could be lost, every process
  // idle.)
  ~PendingCall() {
    g_weak_ref_clear(&view);
    if (!on_main_thread() && automation_traced())
      automation_trace("bridge call " + std::to_string(number) + " " + name + " released off the main thread");
    run_on_main([reply = reply, js = js] {
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
};

// Resolves the page's promise with the envelope as text, which the page parses
// (main thread only). Handing over text rather than a value built here keeps a large
// answer from being built twice, once in this process and again in the page's.
void send_envelope(PendingCall& call, const std::string& envelope) {
  const bool valid = g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr);
  JSCValue* value = jsc_value_new_string(call.js, valid ? envelope.c_str() : R"({"error":"malformed command answer"})");
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
  ++calls_answered;
  if (automation_traced())
    automation_trace("bridge answer " + std::to_string(call.number) + " " + call.name + " bytes=" +
                     std::to_string(envelope.size()));
}

// {"ok": result} or {"error": rejection}.
std::string envelope_of(const Answer& answer) {
  return std::string(answer.ok ? R"({"ok":)" : R"({"error":)") + (answer.json.empty() ? std::string("null") : answer.json) +
         "}";
}

void answer_now(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
  PendingCall call(reply, js, nullptr);
  send_envelope(call, envelope);
}

// A progress delivery's end in the page, for the trace.
void delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (automation_traced())
    automation_trace(std::string("bridge progress delivered") + (error ? std::string(" error=") + error->message : ""));
  if (error) g_error_free(error);
}

// The sink of one progress channel: payloads go to the page in the order sent, each
// with the next index, until the call is answered.
ProgressSink open_progress(const std::shared_ptr<PendingCall>& call, std::uint64_t channel) {
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [call, channel, next](std::string payload) {
    // The index is taken and the delivery queued under one lock, so that indexes
    // reach the main thread in increasing order even from several sending threads.
    std::lock_guard lock(call->order);
    if (call->answered) return;
    const std::uint64_t index = next->fetch_add(1);
    run_on_main([call, channel, index, payload = std::move(payload)] {
      WebKitWebView* view = WEBKIT_WEB_VIEW(g_weak_ref_get(&call->view));
      if (!view) return;
      // The payload travels as an argument, parsed in the page; no script text is
      // ever built from it.
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(channel)));
      g_variant_builder_add(&args, "{sv}", "index", g_variant_new_double(static_cast<double>(index)));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      if (automation_traced())
        automation_trace("bridge progress " + std::to_string(call->number) + " " + call->name +
                         " channel=" + std::to_string(channel) + " index=" + std::to_string(index) +
                         " bytes=" + std::to_string(payload.size()));
      webkit_web_view_call_async_javascript_function(
          view, "if (typeof window.__qelChannel === 'function') window.__qelChannel(id, index, JSON.parse(payload));",
          -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, delivered, nullptr);
      g_object_unref(view);
    });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(data), "qel-view"));
  const auto* dispatch = static_cast<const DispatchFunction*>(g_object_get_data(G_OBJECT(data), "qel-dispatch"));
  JSCContext* js = jsc_value_get_context(message);

  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !is_embedded_origin(uri)) {
    answer_now(reply, js, envelope_of(reject_with_text(foreign_origin)));
    return TRUE;
  }

  // The call is read once, by the strict reader; its "args" are the invoke's.
  namespace json = base::json;
  std::optional<Arguments> call;
  if (jsc_value_is_object(message)) {
    gchar* text = jsc_value_to_json(message, 0);
    if (text) {
      if (auto read = Arguments::read(text)) call = std::move(*read);
    }
    g_free(text);
  }
  const std::optional<Arguments> cmd = call ? call->member("cmd") : std::nullopt;
  const std::optional<Arguments> args = call ? call->member("args") : std::nullopt;
  if (!cmd || cmd->value().kind() != json::Kind::String ||
      (args && args->value().kind() != json::Kind::Object && args->value().kind() != json::Kind::Null)) {
    answer_now(reply, js, envelope_of(reject_with_text(malformed_call)));
    return TRUE;
  }

  auto pending = std::make_shared<PendingCall>(reply, js, view);
  Invoke invoke;
  invoke.name = std::string(cmd->value().string());
  pending->name = invoke.name;
  if (automation_traced()) automation_trace("bridge call " + std::to_string(pending->number) + " " + invoke.name);
  if (args && args->value().kind() == json::Kind::Object) invoke.args = *args;
  invoke.open_channel = [pending](std::uint64_t channel) { return open_progress(pending, channel); };
  invoke.resolve = [pending](Answer answer) {
    std::lock_guard lock(pending->order);
    if (pending->answered) return;  // exactly once
    pending->answered = true;
    run_on_main([pending, envelope = envelope_of(answer)] { send_envelope(*pending, envelope); });
  };
  if (!(*dispatch)(invoke)) {
    pending->answered = true;  // the dispatcher left the invoke untouched: nothing else holds the call
    send_envelope(*pending, envelope_of(command_not_found(invoke.name)));
  }
  return TRUE;
}

}  // namespace

std::string bridge_state() {
  return "calls received=" + std::to_string(calls_received.load()) + " answered=" + std::to_string(calls_answered.load());
}

void install_bridge(WebKitWebView* view, const DispatchFunction* dispatch) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_object_set_data(G_OBJECT(manager), "qel-view", view);
  g_object_set_data(G_OBJECT(manager), "qel-dispatch", const_cast<DispatchFunction*>(dispatch));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "qel", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::qel", G_CALLBACK(on_message), manager);
}

}  // namespace qel::desktop::gtk
