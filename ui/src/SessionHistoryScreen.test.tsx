import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SessionHistoryScreen, { REFRESH_INTERVAL_MS } from './SessionHistoryScreen';
import { apiGet } from './lib/api';
import type { SessionDetail, SessionSummary } from './lib/sessions';

vi.mock('./lib/api', () => ({ apiGet: vi.fn() }));

type Answer = Response | null | Error | (() => Promise<Response | null>);
let answers: Record<string, Answer[]>;

// Each path answers from its own queue; the last answer repeats.
function route(path: string, ...queue: Answer[]) {
  answers[path] = queue;
}

function json(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status });
}

function calls(path: string) {
  return vi.mocked(apiGet).mock.calls.filter(([p]) => p === path).length;
}

beforeEach(() => {
  answers = {};
  vi.mocked(apiGet).mockReset();
  vi.mocked(apiGet).mockImplementation(async (path: string) => {
    const queue = answers[path];
    if (!queue) throw new Error(`unexpected ${path}`);
    const answer = queue.length > 1 ? queue.shift()! : queue[0]!;
    if (answer instanceof Error) throw answer;
    if (typeof answer === 'function') return answer();
    return answer instanceof Response ? answer.clone() : answer;
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const summary = (over: Partial<SessionSummary>): SessionSummary => ({
  id: 's1',
  created_at: '2026-12-14T18:30:00Z',
  duration_seconds: 61,
  session_type: 'coaching',
  status: 'completed',
  ...over,
});

const detail = (over: Partial<SessionDetail>): SessionDetail => ({
  ...summary({}),
  error_message: null,
  summary: null,
  scores: null,
  analysis: null,
  transcript: null,
  ...over,
});

async function show(initialSessionId = '') {
  render(<SessionHistoryScreen initialSessionId={initialSessionId} />);
  await act(async () => {});
}

describe('the list', () => {
  it('shows each session with its duration and badges, in the order received', async () => {
    route(
      '/api/sessions',
      json([
        summary({ id: 'a', duration_seconds: 3600, status: 'transcribing' }),
        summary({ id: 'b', duration_seconds: null, session_type: 'practice', status: 'completed' }),
        summary({ id: 'c', duration_seconds: 0, status: 'error' }),
      ]),
    );
    await show();

    expect(screen.getByText('Session History')).toBeInTheDocument();
    const rows = screen.getAllByRole('button');
    expect(rows.map((row) => row.textContent)).toEqual([
      expect.stringMatching(/60:00TRANSCRIBING$/),
      expect.stringMatching(/—PracticeCOMPLETED$/),
      expect.stringMatching(/—ERROR$/),
    ]);
    expect(within(rows[0]!).getByText('TRANSCRIBING')).toHaveClass('badge-pending');
    expect(within(rows[1]!).getByText('Practice')).toHaveClass('badge-practice');
    expect(within(rows[1]!).getByText('COMPLETED')).toHaveClass('badge-ok');
    expect(within(rows[2]!).getByText('ERROR')).toHaveClass('badge-err');
    expect(screen.getByRole('list')).toHaveClass('session-list', 'no-drag');
    expect(screen.queryByText('Loading...')).toBeNull();
  });

  it.each([
    { name: 'no token', answer: null, error: null },
    { name: 'a refusal', answer: json({ error: 'boom' }, 500), error: null },
    { name: 'a network error', answer: new TypeError('Load failed'), error: 'Load failed' },
    { name: 'an unreadable body', answer: new Response('<html>', { status: 200 }), error: /JSON/ },
  ])('after $name shows the empty text, with only a failure of the request as an error', async ({ answer, error }) => {
    route('/api/sessions', answer);
    await show();

    expect(screen.getByText('No sessions yet. Start a coaching session to see history here.')).toBeInTheDocument();
    expect(screen.queryByText('Loading...')).toBeNull();
    const box = document.querySelector('.settings-error');
    if (error === null) expect(box).toBeNull();
    else expect(box?.textContent).toMatch(error);
  });

  it('says "Loading..." until the list arrives', async () => {
    let answer!: (response: Response) => void;
    route('/api/sessions', () => new Promise<Response>((resolve) => (answer = resolve)));
    await show();
    expect(screen.getByText('Loading...')).toBeInTheDocument();
    expect(screen.queryByText(/No sessions yet/)).toBeNull();

    await act(async () => answer(json([summary({})])));
    expect(screen.queryByText('Loading...')).toBeNull();
  });
});

describe('the detail', () => {
  it('opens from a row and goes back to the same list without reloading it', async () => {
    route('/api/sessions', json([summary({ id: 'x/1' })]));
    route('/api/sessions/x/1', json(detail({ id: 'x/1', transcript: 'You: hi' })));
    await show();

    fireEvent.click(screen.getByRole('button'));
    await act(async () => {});
    expect(screen.getByText('Session Detail')).toBeInTheDocument();
    expect(screen.queryByText('Session History')).toBeNull();

    fireEvent.click(screen.getByText('← Back to list'));
    expect(screen.getByText('Session History')).toBeInTheDocument();
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    expect(calls('/api/sessions')).toBe(1);
  });

  it('opens initialSessionId while the list is still loading', async () => {
    route('/api/sessions', () => new Promise<Response>(() => {}));
    route('/api/sessions/s9', json(detail({ id: 's9', status: 'completed' })));
    await show('s9');

    expect(screen.getByText('Session Detail')).toBeInTheDocument();
    expect(screen.getByText('COMPLETED')).toHaveClass('badge-ok');
  });

  it('stays on the list when a session cannot be opened', async () => {
    route('/api/sessions', json([summary({ id: 'gone' })]));
    route('/api/sessions/gone', json({ error: 'Session not found' }, 404));
    await show();

    fireEvent.click(screen.getByRole('button'));
    await act(async () => {});
    expect(screen.getByText('Session History')).toBeInTheDocument();
    expect(document.querySelector('.settings-error')).toBeNull();
  });

  it('shows the error, Markdown with raw HTML as text, graded scores and the labelled transcript', async () => {
    route('/api/sessions', json([]));
    route(
      '/api/sessions/s1',
      json(
        detail({
          status: 'error',
          error_message: 'The recording could not be decoded: bad header',
          summary: '## Went well\n\n- **Clear** opening\n\n<script>window.ran = true</script>',
          scores: { overall: 80, clarity: 60, confidence: 59, relevance: null, structure: 0 },
          analysis: 'Try <b>pausing</b> more.',
          transcript: 'You:hello\nSomeone: hi\n\nThem: Welcome',
        }),
      ),
    );
    await show('s1');

    expect(screen.getByText('The recording could not be decoded: bad header')).toHaveClass('settings-error');
    expect(screen.queryByText('Transcription in progress...')).toBeNull();

    const summaryBox = screen.getByText('Summary').closest('section')!;
    expect(within(summaryBox).getByRole('heading', { name: 'Went well' })).toBeInTheDocument();
    expect(within(summaryBox).getByText('Clear').tagName).toBe('STRONG');
    expect(summaryBox.querySelector('script')).toBeNull();
    expect(summaryBox).toHaveTextContent('<script>window.ran = true</script>');
    const feedback = screen.getByText('Coaching Feedback').closest('section')!;
    expect(feedback.querySelector('b')).toBeNull();
    expect(feedback).toHaveTextContent('Try <b>pausing</b> more.');

    const cards = [...document.querySelectorAll('.score-card')].map((card) => [
      card.querySelector('.score-label')!.textContent,
      card.querySelector('.score-value')!.textContent,
      card.querySelector('.score-value')!.getAttribute('data-level'),
    ]);
    expect(cards).toEqual([
      ['OVERALL', '80', 'high'],
      ['CLARITY', '60', 'mid'],
      ['CONFIDENCE', '59', 'low'],
      ['STRUCTURE', '0', 'low'],
    ]);

    const lines = [...document.querySelectorAll('.transcript-line')];
    expect(lines.map((line) => [line.querySelector('.speaker-label')?.textContent ?? null, line.textContent])).toEqual([
      ['You', 'Youhello'],
      [null, 'Someone: hi'],
      ['Them', 'ThemWelcome'],
    ]);
    expect(lines[0]!.querySelector('.speaker-label')).toHaveClass('speaker-you');
    expect(lines[2]!.querySelector('.speaker-label')).toHaveClass('speaker-them');

    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fireEvent.click(screen.getByText('Copy'));
    expect(writeText).toHaveBeenCalledWith('You:hello\nSomeone: hi\n\nThem: Welcome');
  });

  it('lists the tips after the feedback with their minute, and copies the whole detail as Markdown', async () => {
    route('/api/sessions', json([]));
    route(
      '/api/sessions/s1',
      json(
        detail({
          session_type: 'practice',
          summary: 'A calm **interview**.',
          scores: { overall: 84, clarity: null, confidence: 55 },
          analysis: '1. Lead with the result.',
          tips: [
            { text: '[salary, equity] → Mention: my target.', at_seconds: 45 },
            { text: 'Slow down a little.', at_seconds: 125 },
          ],
          transcript: 'Them: What do you expect?\nYou: A fair offer.',
        }),
      ),
    );
    await show('s1');
    expect([...document.querySelectorAll('.detail-box-title')].map((t) => t.textContent)).toEqual([
      'Summary',
      'Coaching Feedback',
      'Tips',
      'Transcript',
    ]);
    const tips = [...document.querySelectorAll('.detail-tip')];
    expect(tips.map((t) => t.querySelector('.detail-tip-minute')!.textContent)).toEqual(['0 min', '2 min']);
    expect([...tips[0]!.querySelectorAll('.keyword')].map((k) => k.textContent)).toEqual(['salary', 'equity']);
    expect(tips[1]!.querySelector('.detail-tip-text')).toHaveTextContent('Slow down a little.');

    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    fireEvent.click(screen.getByText('Copy as Markdown'));
    const date = screen.getByText((_, e) => e?.classList.contains('session-date') ?? false).textContent;
    expect(writeText).toHaveBeenCalledWith(
      [
        '# Practice interview',
        `- Date: ${date}\n- Duration: 1:01`,
        '## Summary',
        'A calm **interview**.',
        '## Scores',
        '- Overall: 84\n- Confidence: 55',
        '## Coaching Feedback',
        '1. Lead with the result.',
        '## Tips',
        '- 0 min: [salary, equity] → Mention: my target.\n- 2 min: Slow down a little.',
        '## Transcript',
        '**Them:** What do you expect?\n\n**You:** A fair offer.',
      ].join('\n\n') + '\n',
    );
  });

  it('shows only the meta row for a completed session without results', async () => {
    route('/api/sessions', json([]));
    route('/api/sessions/s1', json(detail({})));
    await show('s1');

    const body = document.querySelector('.detail-scroll')!;
    expect(body).toHaveClass('no-drag');
    expect(body.children).toHaveLength(1);
    expect(body.firstElementChild).toHaveClass('detail-meta');
  });
});

describe('malformed answers', () => {
  it.each([
    { name: 'null', body: null, rows: [] },
    { name: 'an object', body: { sessions: [] }, rows: [] },
    {
      name: 'a list with broken entries',
      body: [null, 7, { created_at: '2026-12-14T18:30:00Z' }, { id: 'a', status: null, duration_seconds: '61', created_at: 5 }, summary({ id: 'b' })],
      rows: ['——UNKNOWN', expect.stringMatching(/^.+1:01COMPLETED$/)],
    },
  ])('a list answer of $name shows what it can', async ({ body, rows }) => {
    route('/api/sessions', json(body));
    await show();
    expect(screen.queryAllByRole('button').map((row) => row.textContent)).toEqual(rows);
    if (rows.length === 0) expect(screen.getByText(/No sessions yet/)).toBeInTheDocument();
  });

  it('opens a detail without status or with mistyped fields as far as it can', async () => {
    route('/api/sessions', json([]));
    route('/api/sessions/s1', json({ id: 's1', scores: 'high', summary: 42, transcript: ['You: hi'], created_at: null }));
    await show('s1');
    expect(screen.getByText('Session Detail')).toBeInTheDocument();
    expect(screen.getByText('UNKNOWN')).toHaveClass('badge-pending');
    expect(document.querySelector('.detail-scroll')!.children).toHaveLength(1);
  });

  it('stays on the list when a detail has no id', async () => {
    route('/api/sessions', json([summary({ id: 's2' })]));
    route('/api/sessions/s2', json({ status: 'completed' }));
    await show();
    fireEvent.click(screen.getByRole('button'));
    await act(async () => {});
    expect(screen.getByText('Session History')).toBeInTheDocument();
  });
});

describe('refreshing', () => {
  async function openProcessing(...later: Answer[]) {
    vi.useFakeTimers();
    route('/api/sessions', json([]));
    route('/api/sessions/s1', json(detail({ status: 'transcribing' })), ...later);
    await show('s1');
    expect(screen.getByText('Transcription in progress...')).toBeInTheDocument();
  }

  async function tick(ms = REFRESH_INTERVAL_MS) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  }

  it.each(['completed', 'error'])('reloads every 5 s until the status is %s, then stops', async (status) => {
    await openProcessing(json(detail({ status: 'uploading' })), json(detail({ status })));

    await tick(REFRESH_INTERVAL_MS - 1);
    expect(calls('/api/sessions/s1')).toBe(1);
    await tick(1);
    expect(calls('/api/sessions/s1')).toBe(2);
    expect(screen.getByText('UPLOADING')).toHaveClass('badge-pending');
    expect(screen.queryByText('Transcription in progress...')).toBeNull();

    await tick();
    expect(screen.getByText(status.toUpperCase())).toHaveClass(status === 'completed' ? 'badge-ok' : 'badge-err');
    await tick(REFRESH_INTERVAL_MS * 3);
    expect(calls('/api/sessions/s1')).toBe(3);
  });

  it('shows how far processing is as a bar that follows each refresh', async () => {
    vi.useFakeTimers();
    route('/api/sessions', json([]));
    route(
      '/api/sessions/s1',
      json(detail({ status: 'transcribing', progress: 0 })),
      json(detail({ status: 'transcribing', progress: 0.9 })),
      json(detail({ status: 'completed', progress: null })),
    );
    await show('s1');
    const width = () => screen.getByRole('progressbar').querySelector<HTMLElement>('.detail-progress-fill')!.style.width;
    // Under the pending line.
    expect(screen.getByText('Transcription in progress...').nextElementSibling).toBe(screen.getByRole('progressbar'));
    expect(width()).toBe('0%');
    await tick();
    expect(width()).toBe('90%');
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '90');
    await tick();
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it('keeps the last detail and keeps trying when a refresh fails', async () => {
    await openProcessing(json({}, 500), new TypeError('Load failed'), json(detail({ status: 'completed' })));

    await tick();
    await tick();
    expect(screen.getByText('TRANSCRIBING')).toBeInTheDocument();
    expect(screen.getByText('Transcription in progress...')).toBeInTheDocument();
    await tick();
    expect(screen.getByText('COMPLETED')).toBeInTheDocument();
  });

  it('stops when the detail is closed, and a late answer does not reopen it', async () => {
    let answer!: (response: Response) => void;
    await openProcessing(() => new Promise<Response>((resolve) => (answer = resolve)));

    await tick();
    expect(calls('/api/sessions/s1')).toBe(2);
    fireEvent.click(screen.getByText('← Back to list'));
    await act(async () => answer(json(detail({ status: 'transcribing' }))));
    expect(screen.getByText('Session History')).toBeInTheDocument();
    await tick(REFRESH_INTERVAL_MS * 3);
    expect(calls('/api/sessions/s1')).toBe(2);
  });
});
