// The Projects page. Its panels are not built yet, so it shows the shell's
// frame only; the project-path and dependency requests of the activation panel
// and of Home wait in the shell until the page takes them.
export function Projects() {
  return null;
}
