// The service's session records as the History tab reads them, and how their fields are shown.
import { formatClock } from './suggestions';

export interface SessionSummary {
  id: string;
  created_at: string;
  duration_seconds?: number | null;
  session_type: string;
  status: string;
}

export type ScoreKey = 'overall' | 'clarity' | 'confidence' | 'relevance' | 'structure';

export interface SessionDetail extends SessionSummary {
  error_message?: string | null;
  summary?: string | null;
  scores?: Partial<Record<ScoreKey, number | null>> | null;
  analysis?: string | null;
  transcript?: string | null;
}

/** The score cards, in display order. */
export const SCORE_KEYS: readonly ScoreKey[] = ['overall', 'clarity', 'confidence', 'relevance', 'structure'];

// The service's answers are read field by field: a missing or mistyped field is shown as
// absent rather than breaking the screen.
const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);
const textOr = (value: unknown, fallback: string): string => (typeof value === 'string' ? value : fallback);
const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const numberOrNull = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** One session as the list shows it; null without an identifier to open it by. */
export function parseSessionSummary(value: unknown): SessionSummary | null {
  if (!isRecord(value)) return null;
  const id = typeof value.id === 'number' ? String(value.id) : value.id;
  if (typeof id !== 'string' || id === '') return null;
  return {
    id,
    created_at: textOr(value.created_at, ''),
    duration_seconds: numberOrNull(value.duration_seconds),
    session_type: textOr(value.session_type, ''),
    status: textOr(value.status, 'unknown'),
  };
}

/** The list's entries that can be shown; anything but a list is none. */
export function parseSessionList(body: unknown): SessionSummary[] {
  if (!Array.isArray(body)) return [];
  return body.map(parseSessionSummary).filter((entry): entry is SessionSummary => entry !== null);
}

export function parseSessionDetail(body: unknown): SessionDetail | null {
  const summary = parseSessionSummary(body);
  if (!summary || !isRecord(body)) return null;
  const scores = isRecord(body.scores)
    ? Object.fromEntries(SCORE_KEYS.map((key) => [key, numberOrNull((body.scores as Record<string, unknown>)[key])]))
    : null;
  return {
    ...summary,
    error_message: textOrNull(body.error_message),
    summary: textOrNull(body.summary),
    scores,
    analysis: textOrNull(body.analysis),
    transcript: textOrNull(body.transcript),
  };
}

/** Statuses during which the service is still working on a session. */
export function isProcessing(status: string): boolean {
  return status === 'transcribing' || status === 'uploading';
}

/** The badge class of a status; anything unknown counts as pending. */
export function statusBadgeClass(status: string): string {
  if (status === 'completed') return 'badge-ok';
  if (status === 'error') return 'badge-err';
  return 'badge-pending';
}

/** A missing, null or zero duration is a dash. */
export function formatDuration(seconds: number | null | undefined): string {
  return seconds ? formatClock(seconds) : '—';
}

/** The creation time in the user's locale: abbreviated month, day, two-digit hour and minute. */
export function formatDate(createdAt: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return '—';
  return date.toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export type ScoreGrade = 'high' | 'mid' | 'low';

export function scoreGrade(value: number): ScoreGrade {
  if (value >= 80) return 'high';
  if (value >= 60) return 'mid';
  return 'low';
}

export type Speaker = 'You' | 'Them' | 'Interviewer';

export interface TranscriptLine {
  speaker: Speaker | null;
  text: string;
}

const SPEAKER_LINE = /^(You|Them|Interviewer):\s*(.*)$/;

/** The transcript's non-empty lines; a known speaker's name and colon become a label. */
export function transcriptLines(transcript: string): TranscriptLine[] {
  return transcript
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const match = SPEAKER_LINE.exec(line);
      return match ? { speaker: match[1] as Speaker, text: match[2]! } : { speaker: null, text: line };
    });
}
