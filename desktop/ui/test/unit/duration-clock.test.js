// The connection clock ticks while, and only while, the state is connected
// with a start time, whatever other changes the state goes through.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { durationClock } from '../../src/features/dashboard/duration-clock.js';
import { createStateStore } from '../../src/state.js';
import { manualIntervals } from '../support/connection-context.js';

/** Manual timers that fail a test when a timer that is not running is cleared. */
function recordingClock() {
  const clock = manualIntervals();
  const clear = clock.clearInterval;
  clock.clearInterval = (/** @type {number} */ handle) => {
    assert.ok(clock.active.has(handle), `cleared a timer that was not running: ${handle}`);
    clear(handle);
  };
  return clock;
}

test('the clock runs through a connection and rests around it', () => {
  const clock = recordingClock();
  let ticks = 0;
  const store = createStateStore();
  const follow = durationClock({ tick: () => ticks++, periodMs: 1000, clock });
  store.subscribe(follow);
  follow(store.get());
  /** @type {[string, Partial<import('../../src/state.js').AppState>, number][]} */
  const steps = [
    ['disconnected at start', {}, 0],
    ['connecting', { vpnState: 'connecting' }, 0],
    ['connected without a start time', { vpnState: 'connected', connectedAt: null }, 0],
    ['connected', { vpnState: 'connected', connectedAt: 1_000 }, 1],
    ['figures change while connected', { traffic: { uploadSpeed: 5, downloadSpeed: 6, totalSent: 7, totalReceived: 8 } }, 1],
    ['the start time changes while connected', { connectedAt: 2_000 }, 1],
    ['disconnecting', { vpnState: 'disconnecting' }, 0],
    ['disconnected', { vpnState: 'disconnected', connectedAt: null }, 0],
    ['connected again', { vpnState: 'connected', connectedAt: 3_000 }, 1],
    ['the service makes it again: the duration runs on', { vpnState: 'connecting' }, 1],
    ['connected after that', { vpnState: 'connected' }, 1],
    ['failed', { vpnState: 'error' }, 0],
  ];
  for (const [name, update, expected] of steps) {
    store.update(update);
    assert.equal(clock.active.size, expected, name);
    for (const { ms } of clock.active.values()) assert.equal(ms, 1000, name);
  }
  store.update({ vpnState: 'connected', connectedAt: 4_000 });
  const [{ fn }] = clock.active.values();
  ticks = 0;
  fn();
  fn();
  assert.equal(ticks, 2, 'the running timer calls the tick it was given');
});

test('a page that starts connected ticks at once', () => {
  const clock = recordingClock();
  const follow = durationClock({ tick: () => undefined, periodMs: 1000, clock });
  follow({ vpnState: 'connected', connectedAt: 5_000 });
  assert.equal(clock.active.size, 1);
  follow({ vpnState: 'connected', connectedAt: 5_000 });
  assert.equal(clock.active.size, 1, 'the same state again starts no second timer');
});

test('a new start time is written at once, before the first tick of the period', () => {
  const clock = recordingClock();
  /** @type {(number | null)[]} */
  const written = [];
  const store = createStateStore();
  const follow = durationClock({ tick: () => written.push(store.get().connectedAt), periodMs: 1000, clock });
  store.subscribe(follow);
  store.update({ vpnState: 'connected', connectedAt: 1_000 });
  assert.deepEqual(written, [1_000], 'the first connection at once');
  store.update({ traffic: { uploadSpeed: 1, downloadSpeed: 1, totalSent: 1, totalReceived: 1 } });
  assert.deepEqual(written, [1_000], 'no extra write for other changes');
  store.update({ vpnState: 'disconnected', connectedAt: null });
  store.update({ vpnState: 'connecting' });
  store.update({ vpnState: 'connected', connectedAt: 9_000 });
  assert.deepEqual(written, [1_000, 9_000], 'the new connection, never the old one, right after the reconnect');
  store.update({ connectedAt: 8_500 });
  assert.deepEqual(written, [1_000, 9_000, 8_500], 'a start the service reports replaces it at once');
});
