import { describe, expect, it } from 'vitest';
import { EXIT_BLOCKER_ROWS, ExitBlockers } from '../src/app/workspace/featureWork';

describe('ExitBlockers', () => {
  it('answers the earliest row whose check holds, whatever order the features registered in', () => {
    const blockers = new ExitBlockers();
    const state = { drafts: true, shell: true, jobs: false };
    blockers.add('drafts', () => state.drafts);
    blockers.add('shell', () => state.shell);
    const removeJobs = blockers.add('jobs', () => state.jobs);
    expect(blockers.first()).toBe('shell');
    state.jobs = true;
    expect(blockers.first()).toBe('jobs');
    removeJobs();
    expect(blockers.first()).toBe('shell');
    state.shell = false;
    expect(blockers.first()).toBe('drafts');
    state.drafts = false;
    expect(blockers.first()).toBeUndefined();
  });

  it('asks a row with several checks whether any holds', () => {
    const blockers = new ExitBlockers();
    let second = false;
    blockers.add('pending', () => false);
    blockers.add('pending', () => second);
    expect(blockers.first()).toBeUndefined();
    second = true;
    expect(blockers.first()).toBe('pending');
    expect(EXIT_BLOCKER_ROWS.at(-1)).toBe('pending');
  });
});
