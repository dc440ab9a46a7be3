export type Tab = 'settings' | 'coach' | 'history' | 'profile';

export const TABS: readonly Tab[] = ['settings', 'coach', 'history', 'profile'];

interface TabLook {
  label: string;
  icon: string;
}

function look(tab: Tab, listening: boolean): TabLook {
  switch (tab) {
    case 'settings':
      return { label: 'Settings', icon: '⚙' };
    case 'coach':
      return listening ? { label: 'Stop', icon: '■' } : { label: 'Coach', icon: '▶' };
    case 'history':
      return { label: 'History', icon: '📋' };
    case 'profile':
      return { label: 'Profile', icon: '👤' };
  }
}

interface NavBarProps {
  activeTab: Tab;
  listening: boolean;
  /** A session runs or is starting: only the coach tab and the active one can be chosen. */
  locked?: boolean;
  onTabChange: (tab: Tab) => void;
}

/** Brand and tabs. While a session runs only the coach tab and the active one can be chosen. */
export default function NavBar({ activeTab, listening, locked = listening, onTabChange }: NavBarProps) {
  return (
    <nav className="nav-bar">
      <div className="nav-brand">
        <img className="nav-logo" src="/logo.svg" alt="" width={20} height={20} />
        <span className="nav-title">Parlowick</span>
      </div>
      <div className="nav-tabs" role="tablist">
        {TABS.map((tab) => {
          const { label, icon } = look(tab, listening);
          const active = tab === activeTab;
          const running = listening && tab === 'coach';
          const classes = ['nav-tab', active && 'active', running && 'stop'].filter(Boolean).join(' ');
          return (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={active}
              className={classes}
              disabled={locked && !active && tab !== 'coach'}
              onClick={() => onTabChange(tab)}
            >
              <span className="nav-icon" aria-hidden="true">
                {icon}
              </span>
              <span className="nav-label">{label}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}
