"use strict";

// The account page's and the console's common script, inlined after shared.js: building
// elements, dates and browsers in words, the member's activity in words, the JSON calls, the
// page's messages and the copy button.

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") {
      node.className = v;
    } else {
      node.setAttribute(k, v);
    }
  }
  for (const c of children) {
    node.append(c);
  }
  return node;
}

// Line icons of a passkey's or session's device.
const ICONS = {
  phone: '<rect x="7" y="2" width="10" height="20" rx="2"/><line x1="11" y1="18" x2="13" y2="18"/>',
  computer: '<rect x="3" y="4" width="18" height="12" rx="1.5"/><line x1="8" y1="20" x2="16" ' +
            'y2="20"/><line x1="12" y1="16" x2="12" y2="20"/>',
  key: '<circle cx="8" cy="15" r="4"/><line x1="11" y1="12" x2="20" y2="3"/><line x1="17" ' +
       'y1="6" x2="20" y2="9"/><line x1="15" y1="8" x2="17" y2="10"/>',
};

function icon(kind) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "icon");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.8");
  svg.setAttribute("aria-hidden", "true");
  svg.innerHTML = ICONS[kind] || ICONS.key;
  return svg;
}

function when(iso) {
  if (!iso) {
    return "never";
  }
  return new Date(iso).toLocaleString(undefined, {dateStyle: "medium", timeStyle: "short"});
}

// "Chrome on Linux": the browser and system a User-Agent names, in the words people use.
function describeAgent(ua) {
  if (!ua) {
    return "Unknown browser";
  }
  const browsers = [
    [/Edg(e|A|iOS)?\//, "Edge"], [/OPR\/|Opera/, "Opera"], [/Firefox\/|FxiOS/, "Firefox"],
    [/SamsungBrowser/, "Samsung Internet"], [/Chrom(e|ium)\/|CriOS/, "Chrome"],
    [/Version\/.*Safari\//, "Safari"], [/curl\//, "curl"],
  ];
  const systems = [
    [/iPhone/, "iPhone"], [/iPad/, "iPad"], [/Android/, "Android"], [/CrOS/, "ChromeOS"],
    [/Windows/, "Windows"], [/Mac OS X|Macintosh/, "macOS"], [/Linux/, "Linux"],
  ];
  const pick = (list) => (list.find(([re]) => re.test(ua)) || [null, ""])[1];
  const browser = pick(browsers) || "Unknown browser";
  const system = pick(systems);
  return system ? browser + " on " + system : browser;
}

// What an audit event means to the member it concerns. Events an administrator caused say so;
// the older operator types keep the words they always had.
function describeEvent(e) {
  const words = {
    login_begin: ["Started signing in with a passkey", "Sign-in refused"],
    login_finish: ["Signed in with a passkey", "Passkey sign-in failed"],
    totp_login: ["Signed in with a code", "Wrong code entered"],
    register_begin: ["Started registering", "Registration refused"],
    register_finish: ["Registered a passkey", "Passkey registration failed"],
    totp_setup: ["Set up the authenticator app", "Wrong code entered"],
    logout: ["Signed out", "Sign-out failed"],
    logout_all: ["Signed out everywhere", "Sign-out failed"],
    passkey_added: ["Added a passkey", "Adding a passkey failed"],
    passkey_renamed: ["Renamed a passkey", "Renaming a passkey failed"],
    passkey_removed: ["Removed a passkey", "Removing a passkey failed"],
    totp_added: ["Set up the authenticator app", "Wrong code entered"],
    totp_removed: ["Removed the authenticator app", "Removing the authenticator app failed"],
    session_revoked: ["Ended a session", "Ending a session failed"],
    sessions_revoked: ["Signed out everywhere by an administrator", ""],
    account_suspended: ["Account suspended by an administrator", ""],
    account_reactivated: ["Account reactivated by an administrator", ""],
    member_suspended: ["Account suspended by an administrator", ""],
    member_reactivated: ["Account reactivated by an administrator", ""],
    member_signed_out: ["Signed out by an administrator", ""],
    recovery_issued: ["Recovery link issued by an administrator", ""],
    role_granted: ["Role granted by an administrator", ""],
    role_removed: ["Role removed by an administrator", ""],
  };
  const detail = e.detail || "";
  if (e.type === "session_revoked" && e.ok && detail === "ended by an administrator") {
    return "Session ended by an administrator";
  }
  if (e.type === "session_revoked" && e.ok && detail.startsWith("other")) {
    return "Signed out everywhere else";
  }
  if (/rate-limited/.test(detail)) {
    return "Too many attempts; paused for a while";
  }
  const pair = words[e.type];
  if (!pair) {
    return e.type.replace(/_/g, " ");
  }
  if (!e.ok && /code invalid/.test(detail)) {
    return "Wrong code entered";
  }
  return (e.ok ? pair[0] : pair[1]) || pair[0];
}

// GET url, or POST body as JSON. Failures come as plain text and are thrown with their status.
// A signed-out member goes to the login page; a change that needs a fresh sign-in goes through
// the login page and comes back to this very page.
async function call(url, body) {
  const res = await fetch(url, {
    method: body === undefined ? "GET" : "POST",
    headers: {"Content-Type": "application/json"},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status === 401) {
    location.assign("/login");
    throw new Error("Signed out.");
  }
  if (!res.ok) {
    const text = (await res.text()).trim();
    if (res.status === 403 && text.startsWith("sign in again to ")) {
      location.assign("/login?next=" + encodeURIComponent(location.pathname + location.search));
    }
    const err = new Error(text || "HTTP " + res.status);
    err.status = res.status;
    throw err;
  }
  return res.json();
}

// Each action starts from a clean slate, so the message shown is always the latest one's.
function reset() {
  clearError();
  document.getElementById("notice").classList.add("hidden");
}

function notice(message) {
  const box = document.getElementById("notice");
  box.textContent = message;
  box.classList.remove("hidden");
}

// A button that puts text on the clipboard and says so; where the clipboard is refused, the
// text is selected instead for the member to copy by hand.
function copyButton(text, label, target) {
  const btn = el("button", {class: "btn secondary small", type: "button"}, "Copy");
  btn.setAttribute("aria-label", label);
  btn.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      btn.textContent = "Copied";
    } catch (e) {
      if (target) {
        const range = document.createRange();
        range.selectNodeContents(target);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      }
      btn.textContent = "Select and copy";
    }
  });
  return btn;
}

// A one-time secret link: shown once, with its expiry and a copy button, then gone with the page.
function onceBox(title, link, expiresAt) {
  const code = el("code", {}, link);
  return el("div", {class: "once", role: "status"}, el("div", {class: "title"}, title), code,
            el("div", {class: "row"}, copyButton(link, "Copy the link", code),
               el("span", {class: "muted"}, "Valid until " + when(expiresAt) +
                                                ". Shown only now: copy it before leaving.")));
}

// The console's top bar marks the page it is on.
for (const a of document.querySelectorAll("nav.console a[data-path]")) {
  const path = a.getAttribute("data-path");
  const here = location.pathname;
  if (here === path || (path !== "/admin" && here.startsWith(path + "/"))) {
    a.setAttribute("aria-current", "page");
  }
}

// The console's filters live in the address, so a filtered page can be reloaded, bookmarked and
// paged: the form's non-empty fields become the query; the query fills the form back.
function queryOf(form) {
  const params = new URLSearchParams();
  for (const field of form.elements) {
    if (field.name && field.value.trim() !== "") {
      params.set(field.name, field.getAttribute("data-iso") === null
                                 ? field.value.trim()
                                 : new Date(field.value).toISOString());
    }
  }
  return params;
}

function fillForm(form, params) {
  for (const field of form.elements) {
    const v = field.name ? params.get(field.name) : null;
    if (v === null) {
      continue;
    }
    if (field.getAttribute("data-iso") !== null) {
      // datetime-local wants local time without a zone.
      const d = new Date(v);
      if (!isNaN(d)) {
        field.value = new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString()
                          .slice(0, 16);
      }
    } else {
      field.value = v;
    }
  }
}

// Submitting a filter form reloads the page with the filters in its address (and no cursor).
function filterForm(form) {
  const params = new URLSearchParams(location.search);
  fillForm(form, params);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const q = queryOf(form).toString();
    location.assign(location.pathname + (q ? "?" + q : ""));
  });
  return params;
}

// The "Next" link of a listing: the same filters with the cursor of the following page.
function showNext(link, params, next) {
  if (next === null || next === undefined) {
    link.classList.add("hidden");
    return;
  }
  const p = new URLSearchParams(params);
  p.set("after", String(next));
  link.href = location.pathname + "?" + p.toString();
  link.classList.remove("hidden");
}
