"use strict";

// Both pages show failures in their one element with id "error".
function showError(message) {
  const box = document.getElementById("error");
  box.className = "msg err";
  box.textContent = message;
  box.classList.remove("hidden");
}

function clearError() {
  document.getElementById("error").classList.add("hidden");
}

// Unpadded base64url (as WebAuthn options carry bytes) to an ArrayBuffer.
function b64urlToBuf(s) {
  let b64 = s.replace(/-/g, "+").replace(/_/g, "/");
  while (b64.length % 4 !== 0) {
    b64 += "=";
  }
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) {
    bytes[i] = bin.charCodeAt(i);
  }
  return bytes.buffer;
}

function bufToB64url(buf) {
  const bytes = new Uint8Array(buf);
  let bin = "";
  for (let i = 0; i < bytes.length; i++) {
    bin += String.fromCharCode(bytes[i]);
  }
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The auth endpoints answer failures in plain text, so most errors surface as the status text.
async function postJSON(url, body) {
  const res = await fetch(url, {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(body),
  });
  let data;
  try {
    data = await res.json();
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== "object") {
    data = {};
  }
  if (!res.ok) {
    const err = new Error(data.error || res.statusText || "HTTP " + res.status);
    err.status = res.status;
    throw err;
  }
  return data;
}
