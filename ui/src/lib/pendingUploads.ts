// Failed uploads and recording owners, kept in local storage so that a recording stays with
// the account that made it: its "Retry" comes back when that account signs in again. The
// owners here serve recordings the core kept no claim of (an older version made them); the
// recordings themselves stay on disk until uploaded or discarded.
import type { Owners, PendingUpload, Piece } from './sessionMachine';

export const PENDING_UPLOAD_KEY_PREFIX = 'parlowick-pending-upload:';
export const RECORDING_OWNERS_KEY = 'parlowick-recording-owners';

function read(key: string): unknown {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? null : (JSON.parse(raw) as unknown);
  } catch {
    return null;
  }
}

/** Best effort: a storage failure leaves it in memory only. */
function write(key: string, value: unknown): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // ignored
  }
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);

function isPiece(value: unknown): value is Piece {
  return isRecord(value) && typeof value.wavPath === 'string' && typeof value.duration === 'number';
}

export function loadPending(owner: string): PendingUpload | null {
  const stored = read(PENDING_UPLOAD_KEY_PREFIX + owner);
  if (!isRecord(stored) || !Array.isArray(stored.pieces)) return null;
  const pieces = stored.pieces.filter(isPiece);
  if (pieces.length === 0) return null;
  return {
    pieces,
    trackingId: textOrNull(stored.trackingId),
    context: textOrNull(stored.context),
    message: typeof stored.message === 'string' && stored.message !== '' ? stored.message : 'Upload failed',
  };
}

export function savePending(owner: string, pending: PendingUpload | null): void {
  write(PENDING_UPLOAD_KEY_PREFIX + owner, pending);
}

export function loadOwners(): Owners {
  const stored = read(RECORDING_OWNERS_KEY);
  if (!isRecord(stored)) return {};
  return Object.fromEntries(Object.entries(stored).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}

export function saveOwners(owners: Owners): void {
  write(RECORDING_OWNERS_KEY, Object.keys(owners).length === 0 ? null : owners);
}
