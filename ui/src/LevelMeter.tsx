import './LevelMeter.css';

// Below this a level counts as silence; it also keeps log10 away from zero.
const SILENCE = 0.000001;
const FLOOR_DB = -60;

/** A linear level (full scale 1.0) as 0 to 100 % over −60 to 0 dB. */
export function levelToPercent(level: number): number {
  if (!(level >= SILENCE)) return 0;
  const db = 20 * Math.log10(level);
  return Math.min(100, Math.max(0, ((db - FLOOR_DB) * 100) / -FLOOR_DB));
}

// The peak marker is 2 px wide; stopping short keeps it inside the track.
const PEAK_MAX = 98;

interface LevelMeterProps {
  /** Percent, 0 to 100. */
  level: number;
  /** Percent, 0 to 100. */
  peak: number;
}

/** A thin level track: a green-to-red bar and a white peak marker. */
export function LevelMeter({ level, peak }: LevelMeterProps) {
  return (
    <div className="level-meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(level)}>
      <div
        className="level-fill"
        // The gradient spans the whole track, so a colour always means the same level.
        style={{ width: `${level}%`, backgroundSize: level > 0 ? `${10000 / level}% 100%` : undefined }}
      />
      <div className="level-peak" style={{ left: `${Math.min(peak, PEAK_MAX)}%` }} />
    </div>
  );
}
