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
  return new Date(createdAt).toLocaleString(undefined, {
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
