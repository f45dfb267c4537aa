// A stored choice wins; otherwise the web view's language decides, Chinese of any region
// giving "zh" and every other language "en".
export function pick_locale(stored, language) {
  const tag = stored ? stored : language || "";
  return String(tag).startsWith("zh") ? "zh" : "en";
}

// Local storage can be refused by the web view (an opaque origin, a disabled store); the page
// then simply keeps its language for this run.
export function read_stored_locale() {
  try {
    return window.localStorage.getItem("locale");
  } catch {
    return null;
  }
}

export function store_locale(locale) {
  try {
    window.localStorage.setItem("locale", locale);
  } catch {
    // Not remembered across starts; the switch itself still applies.
  }
}
