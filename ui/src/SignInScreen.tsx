import { useState } from 'react';
import type { FormEvent } from 'react';
import { errorText } from './lib/bridge';
import { supabase } from './lib/auth';
import { SITE_URL } from './lib/config';
import { useWindowDrag } from './lib/useWindowDrag';
import WindowControls from './WindowControls';

export const CONFIRM_NOTICE = 'Check your email to confirm your account';

interface SignInScreenProps {
  onLogin: () => void;
}

export default function SignInScreen({ onLogin }: SignInScreenProps) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [signUp, setSignUp] = useState(false);
  const startDrag = useWindowDrag();

  // Runs only once the form's own validation has passed.
  async function submit(event: FormEvent) {
    event.preventDefault();
    setBusy(true);
    setMessage('');
    let error: { message: string } | null;
    try {
      const result = signUp
        ? await supabase.auth.signUp({ email, password, options: { emailRedirectTo: `${SITE_URL}/auth/confirmed` } })
        : await supabase.auth.signInWithPassword({ email, password });
      error = result.error;
    } catch (thrown) {
      error = { message: errorText(thrown) };
    }
    if (error) {
      setMessage(error.message);
      setBusy(false);
    } else if (signUp) {
      setMessage(CONFIRM_NOTICE);
      setBusy(false);
    } else {
      // The screen is replaced; busy stays set until then.
      onLogin();
    }
  }

  return (
    <div className="settings signin" onMouseDown={startDrag}>
      <WindowControls />
      <header className="settings-header">
        <img className="settings-logo" src="/logo.svg" alt="Parlowick" width={40} height={40} />
        <div>
          <h1 className="settings-title">Parlowick</h1>
          <p className="settings-subtitle">{signUp ? 'Create account' : 'Sign in'}</p>
        </div>
      </header>
      <form className="settings-form" onSubmit={submit}>
        <label className="settings-field">
          <span className="settings-label">Email</span>
          <input
            className="settings-input"
            type="email"
            name="email"
            autoComplete="email"
            placeholder="you@example.com"
            required
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="settings-field">
          <span className="settings-label">Password</span>
          <input
            className="settings-input"
            type="password"
            name="password"
            autoComplete={signUp ? 'new-password' : 'current-password'}
            placeholder="••••••••"
            required
            minLength={6}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {message && (
          <div className="settings-error no-drag" role="alert">
            {message}
          </div>
        )}
        <button type="submit" className="btn-start" disabled={busy}>
          {busy ? '...' : signUp ? 'Sign Up' : 'Sign In'}
        </button>
      </form>
      <button
        type="button"
        className="btn-link"
        onClick={() => {
          setSignUp(!signUp);
          setMessage('');
        }}
      >
        {signUp ? 'Already have an account? Sign in' : 'No account? Sign up'}
      </button>
    </div>
  );
}
