// A loopback stand-in for the messaging bot's interface (Telegram Bot API):
// GET "/bot<token>/getUpdates" answers the updates it holds; another token
// is refused as the real interface refuses it. Logs every request and takes
// injected failures.
import { createServer } from 'node:http';

/** A token of the bot interface's form; no real bot has it. */
export const FIXTURE_BOT_TOKEN = '1234567890:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_';
/** The chat that the bot source believes. */
export const FIXTURE_CHAT_ID = '-1001234567890';

const HEADERS = { connection: 'close', 'access-control-allow-origin': '*', 'content-type': 'application/json' };

/**
 * One injected failure: "hang" never answers, "notJson" answers an HTML page,
 * "drop" closes the connection, "okFalse" answers `ok: false`.
 * @typedef {'hang' | 'notJson' | 'drop' | 'okFalse'} BotFailure
 */

/**
 * An update holding one message of a chat.
 * @param {number} updateId
 * @param {string} chatId
 * @param {string} [text] absent: a message without text (a photo, say)
 */
export function botUpdate(updateId, chatId, text) {
  const message = { message_id: updateId, date: 1_700_000_000 + updateId, chat: { id: Number(chatId), type: 'channel' } };
  return { update_id: updateId, message: text === undefined ? message : { ...message, text } };
}

/**
 * Starts the stand-in on 127.0.0.1 with a free port.
 * @param {unknown[]} [updates]
 */
export async function startFixtureBot(updates = []) {
  /** @type {{ path: string, headers: import('node:http').IncomingHttpHeaders }[]} */
  const log = [];
  /** @type {BotFailure[]} */
  const failures = [];
  let held = [...updates];

  const server = createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...HEADERS, 'access-control-allow-headers': '*' }).end();
      return;
    }
    const url = new URL(req.url ?? '/', 'http://bot');
    log.push({ path: `${url.pathname}${url.search}`, headers: req.headers });
    const failure = failures.shift();
    if (failure === 'hang') return;
    if (failure === 'drop') {
      req.socket.destroy();
      return;
    }
    if (failure === 'notJson') {
      res.writeHead(502, { ...HEADERS, 'content-type': 'text/html' }).end('<html>Bad Gateway</html>');
      return;
    }
    if (failure === 'okFalse' || url.pathname !== `/bot${FIXTURE_BOT_TOKEN}/getUpdates`) {
      res.writeHead(401, HEADERS).end(JSON.stringify({ ok: false, error_code: 401, description: 'Unauthorized' }));
      return;
    }
    res.writeHead(200, HEADERS).end(JSON.stringify({ ok: true, result: held }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());

  return {
    origin: `http://127.0.0.1:${port}`,
    log,
    /** @param {unknown[]} list the updates, oldest first */
    setUpdates(list) {
      held = [...list];
    },
    /** @param {BotFailure} failure for the next request; several queue */
    failNext(failure) {
      failures.push(failure);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve(undefined)));
    },
  };
}
