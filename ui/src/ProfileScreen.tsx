import { SITE_URL } from './lib/config';
import { openExternal } from './lib/links';
import Placeholder from './Placeholder';

export interface ProfileScreenProps {
  onLogout: () => void;
}

// Placeholder until the profile is built; its bottom row (sign-out, the site's pages) already works.
export default function ProfileScreen({ onLogout }: ProfileScreenProps) {
  return (
    <div className="profile-placeholder">
      <Placeholder title="Profile" text="Your résumé and the insights gathered across sessions will be shown here." />
      <div className="profile-footer">
        <button type="button" className="btn-logout" onClick={onLogout}>
          Logout
        </button>
        <div className="profile-links">
          <button type="button" className="btn-link" onClick={() => openExternal(`${SITE_URL}/privacy`)}>
            Privacy
          </button>
          <span aria-hidden="true">·</span>
          <button type="button" className="btn-link" onClick={() => openExternal(`${SITE_URL}/terms`)}>
            Terms
          </button>
        </div>
      </div>
    </div>
  );
}
