// The Settings page. The shell draws its "Application lifecycle" panel with
// the lifecycle banner; the page's own panels are not built yet, so it shows
// the shell's frame only.
export function Settings() {
  return null;
}
