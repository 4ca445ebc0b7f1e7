// The Downloads page: the progress of a running signed install, with how the last
// one ended, and the download jobs section of the maintenance panel. Both keep
// their state when the page is left (sessions.js), so a running job or install
// keeps its progress.
import { DownloadQueue } from '../panels/DownloadQueue.jsx';
import { InstallProgress } from '../panels/SignedInstall.jsx';

export function Downloads() {
  return (
    <>
      <InstallProgress standalone />
      <DownloadQueue />
    </>
  );
}
