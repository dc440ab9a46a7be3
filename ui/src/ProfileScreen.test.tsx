import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import ProfileScreen from './ProfileScreen';
import type { Insights } from './ProfileScreen';
import { apiGet, apiPut } from './lib/api';
import { supabase } from './lib/auth';
import { openUrl } from './lib/bridge';
import { SITE_URL } from './lib/config';

vi.mock('./lib/api', () => ({ apiGet: vi.fn(), apiPut: vi.fn() }));
vi.mock('./lib/auth', () => ({ supabase: { auth: { getUser: vi.fn() } } }));
vi.mock('./lib/bridge', async (original) => ({
  ...(await original<typeof import('./lib/bridge')>()),
  openUrl: vi.fn(),
}));

function json(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status });
}

const NO_INSIGHTS: Insights = { strengths: [], improvements: [], patterns: [] };

interface Start {
  insights?: Response | null | Error;
  resume?: Response | null | Error;
  email?: string | null;
}

async function start({ insights = json(NO_INSIGHTS), resume = json({ resume_text: null }), email = 'ana@example.com' }: Start = {}) {
  vi.mocked(apiGet).mockImplementation(async (path) => {
    const answer = path === '/api/profile/insights' ? insights : path === '/api/profile/resume' ? resume : null;
    if (answer instanceof Error) throw answer;
    return answer;
  });
  vi.mocked(supabase.auth.getUser).mockResolvedValue({ data: { user: email ? { email } : null }, error: null } as never);
  const onLogout = vi.fn();
  render(<ProfileScreen onLogout={onLogout} />);
  await act(async () => {});
  return { onLogout };
}

function openResume() {
  fireEvent.click(screen.getByText('Resume / Background'));
  return screen.getByPlaceholderText('Paste your resume, background, skills, or upload a file...') as HTMLTextAreaElement;
}

const save = () => screen.getByRole('button', { name: /^(Save|Saving\.\.\.)$/ });
const errorLine = () => document.querySelector('.settings-error')?.textContent ?? null;

beforeEach(() => {
  vi.mocked(apiGet).mockReset();
  vi.mocked(apiPut).mockReset();
  vi.mocked(openUrl).mockReset().mockResolvedValue(undefined);
});

describe('account and links', () => {
  it('shows who is signed in, and offers Logout and the site pages in the system browser', async () => {
    const { onLogout } = await start();

    expect(screen.getByText('Signed in as')).toBeInTheDocument();
    expect(screen.getByText('ana@example.com')).toBeInTheDocument();
    expect(document.querySelector('.profile-scroll')).toHaveClass('no-drag');

    fireEvent.click(screen.getByText('Privacy'));
    fireEvent.click(screen.getByText('Terms'));
    expect(vi.mocked(openUrl).mock.calls).toEqual([[`${SITE_URL}/privacy`], [`${SITE_URL}/terms`]]);
    fireEvent.click(screen.getByText('Logout'));
    expect(onLogout).toHaveBeenCalledOnce();
  });

  it('leaves the account line out when the user is unknown', async () => {
    await start({ email: null });
    expect(screen.queryByText('Signed in as')).toBeNull();
  });
});

describe('insights', () => {
  const EMPTY_TEXT = 'No insights yet. Complete a few coaching sessions and your profile will build up automatically.';
  const FOOTER = 'Based on your coaching sessions. Updates after each session.';

  it.each([
    { name: 'three empty lists', insights: json(NO_INSIGHTS), empty: true, footer: false, headings: [] },
    {
      name: 'one strength',
      insights: json({ ...NO_INSIGHTS, strengths: ['Calm pace'] }),
      empty: false,
      footer: true,
      headings: ['Strengths'],
    },
    { name: 'a failed load', insights: json({}, 500), empty: false, footer: false, headings: [] },
    { name: 'a null answer', insights: json(null), empty: true, footer: false, headings: [] },
    {
      name: 'entries that are not texts',
      insights: json({ strengths: [null, { a: 1 }, 'Calm pace'], improvements: 'many', patterns: [3] }),
      empty: false,
      footer: true,
      headings: ['Strengths'],
    },
  ])('with $name: empty text $empty, footer $footer', async ({ insights, empty, footer, headings }) => {
    await start({ insights });

    expect(screen.queryByText('Loading insights...')).toBeNull();
    expect(screen.queryByText(EMPTY_TEXT) !== null).toBe(empty);
    expect(screen.queryByText(FOOTER) !== null).toBe(footer);
    expect([...document.querySelectorAll('.profile-insights .profile-section-title')].map((h) => h.textContent)).toEqual(
      headings,
    );
  });

  it('shows the categories in order with their colours and counts, each toggling its entries', async () => {
    await start({
      insights: json({ strengths: ['Calm pace', 'Good examples'], improvements: [], patterns: ['Says "basically" often'] }),
    });

    const sections = [...document.querySelectorAll<HTMLElement>('.profile-insights')];
    expect(
      sections.map((s) => [
        s.querySelector('.profile-section-title')!.textContent,
        s.querySelector('.profile-count')!.textContent,
        s.querySelector<HTMLElement>('.profile-dot')!.style.background,
      ]),
    ).toEqual([
      ['Strengths', '2', 'rgb(74, 222, 128)'],
      ['Patterns', '1', 'rgb(96, 165, 250)'],
    ]);
    expect(screen.getByText('Good examples')).toHaveStyle({ borderLeftColor: 'rgb(74, 222, 128)' });
    expect(sections.every((s) => s.classList.contains('open'))).toBe(true);

    fireEvent.click(screen.getByText('Strengths'));
    expect(screen.queryByText('Calm pace')).toBeNull();
    expect(sections[0]).not.toHaveClass('open');
    expect(screen.getByText('Says "basically" often')).toBeInTheDocument();
    fireEvent.click(screen.getByText('Strengths'));
    expect(screen.getByText('Calm pace')).toBeInTheDocument();
  });

  it.each([
    { name: 'a refusal', insights: json({ error: 'x' }, 500), shown: 'Error: Failed to load (500)' },
    { name: 'no token', insights: null, shown: 'Error: Not authenticated' },
    { name: 'a network error', insights: new TypeError('Load failed'), shown: 'TypeError: Load failed' },
  ])('after $name says "$shown"', async ({ insights, shown }) => {
    await start({ insights });
    expect(errorLine()).toBe(shown);
  });
});

describe('the résumé', () => {
  it('loads the saved text; Save is enabled only by an edit and disabled again after saving', async () => {
    await start({ resume: json({ resume_text: 'Ten years of support work' }) });
    expect(document.querySelector('.profile-section .profile-dot')).not.toBeNull();
    const area = openResume();

    expect(area.value).toBe('Ten years of support work');
    expect(save()).toBeDisabled();

    fireEvent.change(area, { target: { value: 'Ten years of support work, team lead' } });
    expect(save()).toBeEnabled();
    let finish!: (response: Response) => void;
    vi.mocked(apiPut).mockReturnValue(new Promise((resolve) => (finish = resolve)));
    fireEvent.click(save());
    expect(save()).toHaveTextContent('Saving...');
    expect(save()).toBeDisabled();
    await act(async () => finish(json({ resume_text: 'x' })));

    expect(apiPut).toHaveBeenCalledWith('/api/profile/resume', { resume_text: 'Ten years of support work, team lead' });
    expect(save()).toHaveTextContent('Save');
    expect(save()).toBeDisabled();
  });

  it('"Clear" empties the text, and saving sends null', async () => {
    await start({ resume: json({ resume_text: 'Old text' }) });
    openResume();
    vi.mocked(apiPut).mockResolvedValue(json({ resume_text: null }));

    fireEvent.click(screen.getByText('Clear'));
    expect(screen.queryByText('Clear')).toBeNull();
    fireEvent.click(save());
    await act(async () => {});

    expect(apiPut).toHaveBeenCalledWith('/api/profile/resume', { resume_text: null });
    expect(save()).toBeDisabled();
  });

  it.each([
    { name: 'a 500', answer: () => Promise.resolve(json({ error: 'x' }, 500)), shown: 'Failed to save (500)' },
    { name: 'a 401', answer: () => Promise.resolve(json({ error: 'x' }, 401)), shown: 'Failed to save (401)' },
    { name: 'a network error', answer: () => Promise.reject(new TypeError('Load failed')), shown: 'Load failed' },
  ])('after $name says "$shown" and keeps the edit unsaved', async ({ answer, shown }) => {
    await start();
    const area = openResume();
    vi.mocked(apiPut).mockImplementation(answer);

    fireEvent.change(area, { target: { value: 'Product manager' } });
    fireEvent.click(save());
    await act(async () => {});

    expect(errorLine()).toBe(shown);
    expect(area.value).toBe('Product manager');
    expect(save()).toBeEnabled();
    expect(save()).toHaveTextContent('Save');
  });

  it.each([null, { resume_text: 42 }, ['text']])('a malformed answer %j leaves the text empty', async (body) => {
    await start({ resume: json(body) });
    expect(openResume().value).toBe('');
    expect(errorLine()).toBeNull();
  });

  it('a failed load leaves the text empty without a message', async () => {
    await start({ resume: new TypeError('Load failed') });
    expect(openResume().value).toBe('');
    expect(errorLine()).toBeNull();
  });

  function choose(file: File) {
    const input = screen.getByTestId('resume-file') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    fireEvent.change(input);
    return input;
  }

  it("opens the section when a file's text arrives", async () => {
    await start();
    expect(screen.queryByPlaceholderText(/Paste your resume/)).toBeNull();

    choose(new File(['Nurse, ICU'], 'cv.txt'));
    await act(async () => {});

    expect((screen.getByPlaceholderText(/Paste your resume/) as HTMLTextAreaElement).value).toBe('Nurse, ICU');
    expect(save()).toBeEnabled();
  });

  it.each([
    { name: 'a text file', file: new File(['  Designer, 8 years\n'], 'cv.txt'), text: 'Designer, 8 years', error: null },
    { name: 'a refused type', file: new File(['MZ'], 'cv.exe'), text: 'Old text', error: 'Unsupported file type: .exe' },
    { name: 'an empty file', file: new File(['  \n'], 'cv.md'), text: 'Old text', error: 'No text extracted from file' },
  ])('"+ Upload file" with $name', async ({ file, text, error }) => {
    await start({ resume: json({ resume_text: 'Old text' }) });
    const area = openResume();
    expect(screen.getByText('+ Upload file')).toBeInTheDocument();

    const input = choose(file);
    await act(async () => {});

    expect(input.accept).toBe('.txt,.md,.pdf,.docx,.xlsx,.xls,.csv,.json,.xml,.html,.htm,.log');
    expect(input.value).toBe('');
    expect(area.value).toBe(text);
    expect(errorLine()).toBe(error);
    if (error === null) expect(save()).toBeEnabled();
    else expect(save()).toBeDisabled();
    expect(apiPut).not.toHaveBeenCalled();
  });
});
