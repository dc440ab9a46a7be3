import { describe, expect, it } from 'vitest';
import type { ErrorCode } from './catalogue';
import { formatClock, parseSuggestion, uploadErrorMessage } from './suggestions';

describe('parseSuggestion', () => {
  it.each([
    { text: '[salary, equity] → Ask about the vesting schedule', want: { form: 'keywords', keywords: ['salary', 'equity'], sentence: 'Ask about the vesting schedule' } },
    { text: '[pace]', want: { form: 'keywords', keywords: ['pace'], sentence: null } },
    { text: '[a,,b]', want: { form: 'keywords', keywords: ['a', 'b'], sentence: null } },
    { text: '[ x , ] →   ', want: { form: 'keywords', keywords: ['x'], sentence: null } },
    { text: '[a → b] then', want: { form: 'keywords', keywords: ['a → b'], sentence: null } },
    { text: '[] → Breathe', want: { form: 'keywords', keywords: [], sentence: 'Breathe' } },
    { text: 'They asked about gaps → Focus on what you learned', want: { form: 'arrow', before: 'They asked about gaps', after: 'Focus on what you learned' } },
    { text: '[open bracket → and an arrow', want: { form: 'arrow', before: '[open bracket', after: 'and an arrow' } },
    { text: ']x[ → y', want: { form: 'arrow', before: ']x[', after: 'y' } },
    { text: '[no closing bracket', want: { form: 'plain', text: '[no closing bracket' } },
    { text: 'Slow down', want: { form: 'plain', text: 'Slow down' } },
  ])('$text', ({ text, want }) => {
    expect(parseSuggestion(text)).toEqual(want);
  });
});

it.each([
  [0, '0:00'],
  [7, '0:07'],
  [59.9, '0:59'],
  [750, '12:30'],
  [4502, '75:02'],
])('formatClock(%s) is %s', (seconds, text) => {
  expect(formatClock(seconds)).toBe(text);
});

describe('uploadErrorMessage', () => {
  const exactly80 = 'x'.repeat(80);
  // The code decides; the texts are the core's own for each case.
  it.each<{ name: string; text: string; code: ErrorCode | null; want: string }>([
    { name: 'a request that never reached the service', text: 'upload request: error sending request for url (http://127.0.0.1:1/api/sessions/upload?duration=3): Connection refused', code: 'upload_unreachable', want: 'Upload failed — check your connection' },
    { name: 'a 400', text: 'upload failed 400 Bad Request: {"error":"duration"}', code: 'upload_rejected', want: 'Upload failed — server error' },
    { name: 'a 500', text: 'upload failed 500 Internal Server Error: ', code: 'upload_rejected', want: 'Upload failed — server error' },
    { name: 'a 599', text: 'upload failed 599 <unknown status code>: x', code: 'upload_rejected', want: 'Upload failed — server error' },
    { name: 'a 302 (not a failure status)', text: 'upload failed 302 Found: ', code: null, want: 'upload failed 302 Found: ' },
    { name: 'a 600', text: 'upload failed 600 <unknown status code>: ', code: null, want: 'upload failed 600 <unknown status code>: ' },
    { name: 'a URL that could not make a request', text: 'upload request: builder error for url (ftp://x/api/sessions/upload?duration=3): URL scheme is not allowed', code: null, want: 'Upload failed' },
    { name: 'a refusal whose body names a failed request', text: 'upload failed 502 Bad Gateway: error sending request upstream', code: 'upload_rejected', want: 'Upload failed — server error' },
    { name: '80 characters', text: exactly80, code: null, want: exactly80 },
    { name: '81 characters', text: `${exactly80}y`, code: null, want: 'Upload failed' },
    { name: '80 characters outside the basic plane', text: '😀'.repeat(80), code: null, want: '😀'.repeat(80) },
    { name: 'a short text', text: 'Recording file not found', code: null, want: 'Recording file not found' },
  ])('$name', ({ text, code, want }) => {
    expect(uploadErrorMessage(text, code)).toBe(want);
  });
});
