// Calls to the agent's own routes. Requests stay on the page's origin
// (relative paths); the browser sends the dashboard login by itself, and
// nothing of it is kept in the page.

// A failed call: the server's "message" when the answer has one, else the
// status text, else the network error.
export class CallError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

async function messageOf(response) {
  try {
    const body = await response.clone().json();
    if (body && typeof body.message === 'string' && body.message !== '') return body.message;
  } catch (_) {
    // not JSON: fall back to the status
  }
  return response.statusText || `HTTP ${response.status}`;
}

async function call(path, init = {}) {
  let response;
  try {
    response = await fetch(path, { cache: 'no-store', credentials: 'same-origin', ...init });
  } catch (err) {
    throw new CallError(err && err.message ? err.message : String(err));
  }
  return response;
}

// The answer's status only; a network failure gives 0.
export async function status(path) {
  try {
    return (await call(path)).status;
  } catch (_) {
    return 0;
  }
}

export async function getText(path) {
  const response = await call(path);
  if (!response.ok) throw new CallError(await messageOf(response), response.status);
  return response.text();
}

export async function getJSON(path) {
  const response = await call(path);
  if (!response.ok) throw new CallError(await messageOf(response), response.status);
  return response.json();
}

// POSTs a JSON body (or none); gives the parsed answer ({} when empty).
export async function postJSON(path, body) {
  const init = { method: 'POST' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await call(path, init);
  if (!response.ok) throw new CallError(await messageOf(response), response.status);
  const text = await response.text();
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch (_) {
    return {};
  }
}
