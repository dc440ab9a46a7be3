import { act, render, screen } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import App from './App';
import { getVersion, listen } from './lib/bridge';

vi.mock('./lib/bridge', () => ({
  getVersion: vi.fn(),
  listen: vi.fn(),
}));

it('shows the version from the core and the latest debug-log line', async () => {
  let emit: (payload: unknown) => void = () => {};
  vi.mocked(getVersion).mockResolvedValue('1.4.2');
  vi.mocked(listen).mockImplementation(async (event, handler) => {
    if (event === 'debug-log') emit = handler as (payload: unknown) => void;
    return () => {};
  });

  render(<App />);

  expect(await screen.findByText('v1.4.2')).toBeInTheDocument();
  expect(screen.getByText('Waiting for core…')).toBeInTheDocument();

  act(() => emit('capture: mic opened'));
  act(() => emit('capture: speaker opened'));

  expect(screen.getByText('capture: speaker opened')).toBeInTheDocument();
  expect(screen.queryByText('capture: mic opened')).not.toBeInTheDocument();
  expect(screen.queryByText('Waiting for core…')).not.toBeInTheDocument();
});
