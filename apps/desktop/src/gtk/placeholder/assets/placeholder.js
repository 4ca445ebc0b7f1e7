// Stands in for the web interface until it is built: one call through the bridge.
window.__qelChannel = () => {};

async function invoke(cmd, args = {}) {
  const envelope = await window.webkit.messageHandlers.qel.postMessage({ cmd, args });
  if ("error" in envelope) throw envelope.error;
  return envelope.ok;
}

const status = document.getElementById("status");
invoke("lifecycle_status")
  .then((value) => { status.textContent = JSON.stringify(value, null, 2); })
  .catch((error) => { status.textContent = "Failed: " + JSON.stringify(error); });
