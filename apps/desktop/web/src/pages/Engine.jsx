// The Engine page. Its panels are not built yet, so it shows the shell's frame
// only.
export function Engine() {
  return null;
}
