import { useEffect, useRef, useState } from 'react';
import type { ChangeEvent } from 'react';
import { apiGet, apiPut } from './lib/api';
import { supabase } from './lib/auth';
import { errorText } from './lib/bridge';
import { SITE_URL } from './lib/config';
import { ACCEPT, importFile } from './lib/contextImport';
import { openExternal } from './lib/links';
import './ProfileScreen.css';

export interface ProfileScreenProps {
  onLogout: () => void;
}

export interface Insights {
  strengths: string[];
  improvements: string[];
  patterns: string[];
}

type CategoryKey = 'strength' | 'improvement' | 'pattern';

export const INSIGHT_CATEGORIES: readonly { key: CategoryKey; heading: string; list: keyof Insights; colour: string }[] = [
  { key: 'strength', heading: 'Strengths', list: 'strengths', colour: '#4ade80' },
  { key: 'improvement', heading: 'Areas to improve', list: 'improvements', colour: '#fbbf24' },
  { key: 'pattern', heading: 'Patterns', list: 'patterns', colour: '#60a5fa' },
];

// Only texts are shown: a list of anything else, or no list, counts as empty.
function entries(insights: unknown, list: keyof Insights): string[] {
  const value = insights !== null && typeof insights === 'object' ? (insights as Record<string, unknown>)[list] : undefined;
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function parseInsights(body: unknown): Insights {
  return { strengths: entries(body, 'strengths'), improvements: entries(body, 'improvements'), patterns: entries(body, 'patterns') };
}

export default function ProfileScreen({ onLogout }: ProfileScreenProps) {
  const [email, setEmail] = useState('');
  const [insights, setInsights] = useState<Insights | null>(null);
  const [loadingInsights, setLoadingInsights] = useState(true);
  const [error, setError] = useState('');
  const [resume, setResume] = useState('');
  const [loadingResume, setLoadingResume] = useState(false);
  const [saving, setSaving] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [resumeOpen, setResumeOpen] = useState(false);
  const [openCategories, setOpenCategories] = useState<ReadonlySet<CategoryKey>>(
    () => new Set(INSIGHT_CATEGORIES.map((c) => c.key)),
  );
  const fileInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let active = true;

    (async () => {
      setLoadingInsights(true);
      setError('');
      try {
        const response = await apiGet('/api/profile/insights');
        if (!response) throw new Error('Not authenticated');
        if (!response.ok) throw new Error(`Failed to load (${response.status})`);
        const loaded = parseInsights(await response.json());
        if (active) setInsights(loaded);
      } catch (thrown) {
        if (active) setError(String(thrown));
      } finally {
        if (active) setLoadingInsights(false);
      }
    })();

    supabase.auth.getUser().then(
      ({ data }) => {
        if (active) setEmail(data.user?.email ?? '');
      },
      () => {},
    );

    (async () => {
      setLoadingResume(true);
      try {
        const response = await apiGet('/api/profile/resume');
        if (response?.ok) {
          const body: unknown = await response.json();
          const text = body !== null && typeof body === 'object' ? (body as { resume_text?: unknown }).resume_text : null;
          if (active) setResume(typeof text === 'string' ? text : '');
        }
      } catch {
        // Without the saved text the field starts empty.
      } finally {
        if (active) setLoadingResume(false);
      }
    })();

    return () => {
      active = false;
      mounted.current = false;
    };
  }, []);

  function edit(text: string) {
    setResume(text);
    setDirty(true);
  }

  async function save() {
    setSaving(true);
    try {
      const response = await apiPut('/api/profile/resume', { resume_text: resume === '' ? null : resume });
      if (!mounted.current) return;
      if (!response) {
        // Nobody is signed in, so nothing was sent.
      } else if (response.ok) {
        setDirty(false);
      } else {
        // A refused save is not a save: the edit stays marked as unsaved.
        setError(`Failed to save (${response.status})`);
      }
    } catch (thrown) {
      if (mounted.current) setError(errorText(thrown));
    } finally {
      if (mounted.current) setSaving(false);
    }
  }

  async function chooseFile(event: ChangeEvent<HTMLInputElement>) {
    const input = event.currentTarget;
    const file = input.files?.[0];
    if (file) {
      // The file's text replaces the résumé; nothing is saved until "Save".
      await importFile(file, {
        onText: (text) => {
          if (!mounted.current) return;
          edit(text);
          setResumeOpen(true);
        },
        onError: (message) => {
          if (mounted.current) setError(message);
        },
      });
    }
    // The same file can be chosen again.
    input.value = '';
  }

  function toggleCategory(key: CategoryKey) {
    setOpenCategories((open) => {
      const next = new Set(open);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }

  const shown = INSIGHT_CATEGORIES.map((category) => ({ ...category, items: entries(insights, category.list) })).filter(
    (category) => category.items.length > 0,
  );

  return (
    <div className="profile">
      <div className="profile-scroll no-drag">
        {email && (
          <div className="profile-account">
            <span className="profile-label">Signed in as</span>
            <span className="profile-email">{email}</span>
          </div>
        )}

        <section className={`profile-section${resumeOpen ? ' open' : ''}`}>
          <button type="button" className="profile-section-head" onClick={() => setResumeOpen((open) => !open)}>
            <span className="profile-section-title">Resume / Background</span>
            {!resumeOpen && resume !== '' && <span className="profile-dot" title="Resume saved" />}
            <span className="profile-chevron">{resumeOpen ? '▼' : '▶'}</span>
          </button>
          {resumeOpen && (
            <div className="profile-resume">
              <p className="profile-hint">
                Upload your resume once — it's automatically used in every session for personalized coaching tips.
              </p>
              <textarea
                className="profile-textarea"
                rows={5}
                placeholder="Paste your resume, background, skills, or upload a file..."
                value={loadingResume ? 'Loading...' : resume}
                disabled={loadingResume}
                onChange={(event) => edit(event.target.value)}
              />
              <div className="profile-actions">
                <button type="button" className="btn-profile" onClick={() => fileInput.current?.click()}>
                  + Upload file
                </button>
                {resume !== '' && (
                  <button type="button" className="btn-profile" onClick={() => edit('')}>
                    Clear
                  </button>
                )}
                <button type="button" className="btn-profile btn-save" disabled={!dirty || saving} onClick={save}>
                  {saving ? 'Saving...' : 'Save'}
                </button>
              </div>
            </div>
          )}
          {/* Outside the open part: a file chosen just before the section closes still lands. */}
          <input ref={fileInput} type="file" accept={ACCEPT} hidden data-testid="resume-file" onChange={chooseFile} />
        </section>

        {loadingInsights && <p className="profile-note">Loading insights...</p>}
        {!loadingInsights && insights && shown.length === 0 && (
          <p className="profile-note">
            No insights yet. Complete a few coaching sessions and your profile will build up automatically.
          </p>
        )}
        {shown.map((category) => {
          const open = openCategories.has(category.key);
          return (
            <section key={category.key} className={`profile-insights${open ? ' open' : ''}`}>
              <button type="button" className="profile-section-head" onClick={() => toggleCategory(category.key)}>
                <span className="profile-dot" style={{ background: category.colour }} />
                <span className="profile-section-title">{category.heading}</span>
                <span className="profile-count">{category.items.length}</span>
                <span className="profile-chevron profile-toggle">▼</span>
              </button>
              {open && (
                <ul className="profile-items">
                  {category.items.map((item, index) => (
                    <li key={index} className="profile-item" style={{ borderLeftColor: category.colour }}>
                      {item}
                    </li>
                  ))}
                </ul>
              )}
            </section>
          );
        })}
        {shown.length > 0 && <p className="profile-footnote">Based on your coaching sessions. Updates after each session.</p>}
        {error && <div className="settings-error">{error}</div>}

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
    </div>
  );
}
