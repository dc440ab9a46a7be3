import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import SignInScreen, { CONFIRM_NOTICE } from './SignInScreen';
import { supabase } from './lib/auth';
import { SITE_URL } from './lib/config';

vi.mock('./lib/auth', () => ({
  supabase: { auth: { signInWithPassword: vi.fn(), signUp: vi.fn() } },
}));
vi.mock('./lib/bridge', async (original) => ({
  ...(await original<typeof import('./lib/bridge')>()),
  appWindow: { hide: vi.fn(async () => {}), startDragging: vi.fn(async () => {}) },
}));

const signIn = vi.mocked(supabase.auth.signInWithPassword);
const signUp = vi.mocked(supabase.auth.signUp);
const ok = { data: { user: null, session: null }, error: null } as never;

function failure(message: string) {
  return { data: { user: null, session: null }, error: { message } } as never;
}

// A promise the test settles, to look at the screen while a request is under way.
function pending<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function fill(email: string, password: string) {
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
}

function submitButton(): HTMLButtonElement {
  return screen.getByRole('button', { name: /^(Sign In|Sign Up|\.\.\.)$/ });
}

async function submit() {
  await act(async () => {
    fireEvent.click(submitButton());
  });
}

function toggle() {
  fireEvent.click(screen.getByRole('button', { name: /No account\? Sign up|Already have an account\? Sign in/ }));
}

let onLogin: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  signIn.mockReset();
  signUp.mockReset();
  onLogin = vi.fn<() => void>();
  render(<SignInScreen onLogin={onLogin} />);
});

describe('the form', () => {
  it('starts in sign-in mode with its fields', () => {
    expect(screen.getByRole('img', { name: 'Parlowick' })).toBeInTheDocument();
    expect(screen.getByText('Sign in')).toBeInTheDocument();
    expect(screen.getByLabelText('Email')).toHaveAttribute('type', 'email');
    expect(screen.getByLabelText('Password')).toHaveAttribute('placeholder', '••••••••');
    expect(submitButton()).toHaveTextContent('Sign In');
    expect(screen.getByTitle('Hide to tray')).toBeInTheDocument();
  });

  // jsdom cannot apply minlength (it needs a user's typing); the end-to-end test checks it in the engine.
  it('asks the engine for at least six password characters', () => {
    expect(screen.getByLabelText('Password')).toHaveAttribute('minlength', '6');
    expect(screen.getByLabelText('Password')).toBeRequired();
  });

  it.each([
    { name: 'an address without a domain', email: 'ana', password: '123456' },
    { name: 'an empty address', email: '', password: '123456' },
  ])('refuses $name before any request', async ({ email, password }) => {
    fill(email, password);
    await submit();

    expect(signIn).not.toHaveBeenCalled();
  });

  it('sends a six-character password', async () => {
    signIn.mockResolvedValue(ok);
    fill('ana@example.com', '123456');
    await submit();

    expect(signIn).toHaveBeenCalledWith({ email: 'ana@example.com', password: '123456' });
  });
});

describe('signing in', () => {
  it('shows "..." and stays busy until the screen is replaced', async () => {
    const request = pending<never>();
    signIn.mockReturnValue(request.promise);
    fill('ana@example.com', 'secret1');
    await submit();

    expect(submitButton()).toHaveTextContent('...');
    expect(submitButton()).toBeDisabled();

    await act(async () => request.resolve(ok));

    expect(onLogin).toHaveBeenCalledTimes(1);
    expect(submitButton()).toBeDisabled();
  });

  it.each([
    { name: 'the service error', result: () => Promise.resolve(failure('Invalid login credentials')), text: 'Invalid login credentials' },
    { name: 'a thrown error', result: () => Promise.reject(new TypeError('Load failed')), text: 'Load failed' },
  ])('shows $name as it stands and lets the user retry', async ({ result, text }) => {
    signIn.mockImplementation(result);
    fill('ana@example.com', 'wrong-password');
    await submit();

    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('alert')).toHaveClass('settings-error');
    expect(submitButton()).toBeEnabled();
    expect(onLogin).not.toHaveBeenCalled();

    signIn.mockResolvedValue(ok);
    await submit();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(onLogin).toHaveBeenCalledTimes(1);
  });
});

describe('signing up', () => {
  it('asks for the confirmation page of the site and stays on the notice', async () => {
    // Whatever the service answers, the user confirms by e-mail first.
    signUp.mockResolvedValue({ data: { user: {}, session: { access_token: 't' } }, error: null } as never);
    toggle();
    expect(screen.getByText('Create account')).toBeInTheDocument();
    fill('new@example.com', 'secret1');
    await submit();

    expect(signUp).toHaveBeenCalledWith({
      email: 'new@example.com',
      password: 'secret1',
      options: { emailRedirectTo: `${SITE_URL}/auth/confirmed` },
    });
    expect(signIn).not.toHaveBeenCalled();
    expect(screen.getByRole('alert')).toHaveTextContent(CONFIRM_NOTICE);
    expect(submitButton()).toHaveTextContent('Sign Up');
    expect(submitButton()).toBeEnabled();
    expect(onLogin).not.toHaveBeenCalled();
  });

  it('shows the service error', async () => {
    signUp.mockResolvedValue(failure('User already registered'));
    toggle();
    fill('ana@example.com', 'secret1');
    await submit();

    expect(screen.getByRole('alert')).toHaveTextContent('User already registered');
  });
});

it('toggling the mode clears the message and keeps both fields', async () => {
  signIn.mockResolvedValue(failure('Email not confirmed'));
  fill('ana@example.com', 'secret1');
  await submit();
  expect(screen.getByRole('alert')).toBeInTheDocument();

  toggle();

  expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  expect(screen.getByRole('button', { name: 'Already have an account? Sign in' })).toBeInTheDocument();
  expect(screen.getByLabelText('Email')).toHaveValue('ana@example.com');
  expect(screen.getByLabelText('Password')).toHaveValue('secret1');

  toggle();
  expect(screen.getByText('Sign in')).toBeInTheDocument();
  expect(screen.getByLabelText('Password')).toHaveValue('secret1');
});
