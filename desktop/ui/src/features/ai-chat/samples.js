// Built-in tips, shown when the backend accepts a message but sends no text
// back. They are fixed English texts of the build, written in the chat's
// markup, and always shown marked as tips, never as the model's answer.

export const SAMPLE_ANSWERS = Object.freeze([
  [
    '**Protocol recommendation:** VLESS with Reality resists deep packet inspection, because to an observer it looks like ordinary encrypted web traffic.',
    '',
    '1. Connect to the **nearest server** for the lowest latency.',
    '2. Turn on the **kill switch**, so that nothing leaks while the tunnel is down.',
    '3. Change servers now and then, so that no single address carries all your traffic.',
  ].join('\n'),
  [
    '**Tips for a faster connection:**',
    '',
    '- **Closest server:** fewer hops mean lower latency.',
    '- **WireGuard:** the lightest protocol, with the least overhead.',
    '- **Off-peak hours:** servers are busiest in the evening.',
    '- **Split tunnelling:** send only the traffic that needs the tunnel through it (`Rule Mode`).',
  ].join('\n'),
  [
    '**How AI tokens are used:**',
    '',
    'Every plan comes with a **monthly allowance** of AI tokens, renewed each billing month.',
    'One conversation typically uses about 300 tokens with `gpt-4o-mini`, 800 with `deepseek-v3` and 1,500 with `claude-sonnet-4-6`.',
    '',
    'Need more? **Upgrade your plan** in the Marketplace.',
  ].join('\n'),
]);

/** The mark above a tip: it is not an answer from the model. */
export const SAMPLE_MARK = '💡 Built-in tip — not an answer from the model';

/**
 * One of the tips, each equally likely.
 * @param {() => number} [random] in [0, 1)
 */
export function pickSampleAnswer(random = Math.random) {
  return SAMPLE_ANSWERS[Math.min(SAMPLE_ANSWERS.length - 1, Math.floor(random() * SAMPLE_ANSWERS.length))];
}
