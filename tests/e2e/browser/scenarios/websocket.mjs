// A page on a test origin opens a WebSocket back to its own host and port
// (ws://, which Chromium tunnels through the proxy with CONNECT), sends a
// message and shows the echo; returns the text the page shows.
import { check } from '../lib.mjs';

export default async function websocket(s, { url }) {
  const response = await s.page.goto(url);
  check(response && response.status() === 200, `${url} answered ${response && response.status()}`);
  s.visited.push(url);
  const state = s.page.locator('#state');
  await state.filter({ hasText: /^(echo: |failed)/ }).waitFor({ timeout: 30000 });
  return state.innerText();
}
