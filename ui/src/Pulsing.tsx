// A status line that pulses on the visual clock while it is shown.
import type { ReactNode } from 'react';
import { usePulse } from './lib/visualClock';

export default function Pulsing({ className, children }: { className: string; children: ReactNode }) {
  return (
    <div className={className} style={{ opacity: usePulse() }}>
      {children}
    </div>
  );
}
