// The page's only way to the native side: a command name and an argument object go out through
// the web view's script message handler, whose reply settles the returned promise.
export function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    const handler = window.webkit?.messageHandlers?.ostrevo;
    if (!handler) {
      reject(new Error("native bridge unavailable"));
      return;
    }
    // postMessage may throw synchronously (for example on an argument it cannot serialise); the
    // caller sees that as a rejection like any other failure.
    Promise.resolve(handler.postMessage({ command, args })).then(resolve, reject);
  });
}

// Folder picker: the chosen directory's path, or null when the user cancels.
export function pick_folder(title) {
  return invoke("dialog_open", { directory: true, multiple: false, title });
}

// Warning box with OK and Cancel: true only when the user pressed OK.
export function confirm_warning(message, title) {
  return invoke("dialog_message", { message, title, kind: "warning", buttons: "ok_cancel" });
}
