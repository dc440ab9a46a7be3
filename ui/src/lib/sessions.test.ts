import { describe, expect, it } from 'vitest';
import { formatDate, formatDuration, scoreGrade, statusBadgeClass, transcriptLines } from './sessions';

describe('session fields as shown', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [0, '—'],
    [7, '0:07'],
    [61, '1:01'],
    [3600, '60:00'],
  ])('duration %s is %s', (seconds, shown) => {
    expect(formatDuration(seconds)).toBe(shown);
  });

  it.each([
    [100, 'high'],
    [80, 'high'],
    [79, 'mid'],
    [60, 'mid'],
    [59, 'low'],
    [0, 'low'],
  ])('score %s is graded %s', (value, grade) => {
    expect(scoreGrade(value)).toBe(grade);
  });

  it.each([
    ['completed', 'badge-ok'],
    ['error', 'badge-err'],
    ['transcribing', 'badge-pending'],
    ['uploading', 'badge-pending'],
    ['archived', 'badge-pending'],
  ])('status %s has the badge %s', (status, badge) => {
    expect(statusBadgeClass(status)).toBe(badge);
  });

  it('writes the date with the abbreviated month, the day and two-digit time in the locale', () => {
    const shown = formatDate('2026-12-14T18:30:00Z');
    const local = new Date('2026-12-14T18:30:00Z');
    expect(shown).toBe(
      local.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    );
    expect(shown).toMatch(/Dec/);
    expect(shown).toMatch(new RegExp(String(local.getMinutes()).padStart(2, '0')));
  });
});

describe('transcriptLines', () => {
  it('labels the known speakers and leaves every other line as it is', () => {
    expect(
      transcriptLines('You:hello\n\nThem:   how are you?\r\nInterviewer: Tell me more\nSomeone: hi\nYou\n  \nyou: lower\nYou : spaced'),
    ).toEqual([
      { speaker: 'You', text: 'hello' },
      { speaker: 'Them', text: 'how are you?' },
      { speaker: 'Interviewer', text: 'Tell me more' },
      { speaker: null, text: 'Someone: hi' },
      { speaker: null, text: 'You' },
      { speaker: null, text: 'you: lower' },
      { speaker: null, text: 'You : spaced' },
    ]);
  });
});
