// Drives @segment/analytics-node against a local analytics service, for
// comparing its requests with the Agent's:
//   node segment_node.js BASE_URL calls     an identify and a track
//   node segment_node.js BASE_URL track N   N track calls, as fast as they are taken
// Prints one JSON line: {"calls": N, "ms": wall time to the last answer}.
'use strict';
const { Analytics } = require('@segment/analytics-node');

async function main() {
  const [baseUrl, mode, count] = process.argv.slice(2);
  const analytics = new Analytics({ writeKey: 'write-key-1', host: baseUrl });
  analytics.on('error', (error) => console.error('analytics-node:', error && error.message));
  const started = Date.now();
  let calls = 0;
  if (mode === 'calls') {
    analytics.identify({ userId: 'u1', traits: { plan: 'team' } });
    analytics.track({
      userId: 'u1',
      event: 'Clicked',
      properties: { button: 'start', when: new Date(Date.UTC(2026, 11, 19, 1, 2, 3, 456)) },
    });
    calls = 2;
  } else {
    const n = Number(count);
    for (let i = 0; i < n; ++i) {
      analytics.track({ userId: 'u1', event: 'e' + i, properties: { button: 'start' } });
    }
    calls = n;
  }
  await analytics.closeAndFlush({ timeout: 120000 });
  console.log(JSON.stringify({ calls, ms: Date.now() - started }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
