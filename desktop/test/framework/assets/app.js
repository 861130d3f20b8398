// Collects what frames of other origins report through postMessage.
window.frameReports = [];
window.addEventListener('message', function (e) {
  window.frameReports.push({ origin: e.origin, data: e.data });
});
