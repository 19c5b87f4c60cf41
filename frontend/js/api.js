// The HTTP routes of the local server.
async function getJson(url, opts) {
  const res = await fetch(url, { cache: 'no-store', ...opts });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

export const api = {
  status: () => getJson('/api/config/status'),
  costs: () => getJson('/api/config/costs'),
  instruments: async () => {
    const data = await getJson('/api/instruments');
    return Array.isArray(data?.instruments) ? data.instruments : [];
  },
  saveConfig: (body) => getJson('/api/config/save', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }),
  // The local candle store: {enabled, size_bytes}; clearing answers {status, size_bytes}.
  store: () => getJson('/api/store'),
  clearStore: () => getJson('/api/store/clear', { method: 'POST' }),
};
