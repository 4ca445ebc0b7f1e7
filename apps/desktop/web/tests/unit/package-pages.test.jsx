// @vitest-environment jsdom
// The package panels against a scripted bridge: what they send, in which order,
// and what they show of the answers.
import { act } from 'react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { button, byText, click, container, deferred, enter, mountPerTest, remount, render, settle, text } from './page.js';

const bridge = vi.hoisted(() => ({ handlers: {}, calls: [] }));
vi.mock('../../src/bridge.js', () => ({
  invoke: async (name, args) => {
    bridge.calls.push([name, args]);
    const handler = bridge.handlers[name];
    if (!handler) throw { code: 'internal', message: `unscripted ${name}` };
    return handler(args);
  },
  invokeWithProgress: async (name, args) => {
    bridge.calls.push([name, args]);
    throw { code: 'internal', message: `unscripted ${name}` };
  },
  sessionStore: () => null,
}));

const { Plugins } = await import('../../src/pages/Plugins.jsx');
const { PackageStoragePanel, PINNING, READING_INVENTORY, REMOVING, VERIFYING } = await import(
  '../../src/panels/PackageStorage.jsx'
);
const { ReferenceProjects } = await import('../../src/panels/ReferenceProjects.jsx');
const { createSessions, Sessions } = await import('../../src/sessions.js');

mountPerTest({ settleTurns: 5 });
beforeEach(() => {
  bridge.handlers = {};
  bridge.calls = [];
});

const fieldNamed = (label) => [...container.querySelectorAll('label')].find((l) => l.textContent.startsWith(label))
  .querySelector('select, input');
const change = (label, value) => enter(fieldNamed(label), value);
const sent = (name) => bridge.calls.filter(([called]) => called === name).map(([, args]) => args);

const ENGINES = [
  { id: 4, binary_dir: '/e/4', build: { source_version: '5.4.0' }, is_default: true },
  { id: 7, binary_dir: '/e/7', build: { source_version: '5.5.0' }, is_default: false },
];
const manifest = (id, version, extra = {}) => ({
  id, version, display_name: `Name ${id}`, description: 'A plugin.', category: 'tools', publisher: 'acme',
  engine_api: { min_inclusive: '5.0.0', max_exclusive: '6.0.0' }, license: 'MIT', dependencies: [],
  capabilities: [{ id: 'acme.cap' }], modules: [{ id: 'main', hosts: ['runtime', 'editor'] }], ...extra,
});
const NATIVE = { platform: 'linux', architecture: 'x86_64', configuration: 'shipping', engine_build: 'qel-5.4.0-linux', abi: 'abi-1' };
const OFFERS = [
  { manifest: manifest('acme.render', '1.2.0'), native: NATIVE, digest: 'd1', incompatibility: null, installed: false,
    archive_bytes: 2048, installed_bytes: 4096 },
  { manifest: manifest('acme.future', '2.0.0'), native: NATIVE, digest: 'd2',
    incompatibility: 'invalid distribution metadata: plugin needs another Engine API', installed: false,
    archive_bytes: 10, installed_bytes: 10 },
];
const EMPTY_REPORT = { objects: [], removed: [], reclaimable_bytes: 0 };

describe('Plugins page', () => {
  // The saved repository the shell hands the page.
  const REPOSITORY = { source: { kind: 'local', path: '/r' } };
  const script = () => {
    let plans = 0;
    bridge.handlers = {
      engine_list: () => ENGINES,
      plugin_catalog: () => OFFERS,
      maintain_packages: () => EMPTY_REPORT,
      acquire_plugin: ({ confirmed }) => {
        if (confirmed === null) plans += 1;
        return { fingerprint: `fp-${plans}`, plugins: [{ id: 'acme.render', version: '1.2.0', requires: [] }],
          download_bytes: 2048, installed_bytes: 4096 };
      },
    };
  };

  test('a review is confirmed by the fingerprint on screen, and an engine change drops it', async () => {
    script();
    await render(<Plugins repository={REPOSITORY} onError={vi.fn()} />);
    await click('Load signed catalog');
    expect(sent('plugin_catalog')).toEqual([{ installation: 4, includeOtherBuilds: false }]);
    expect(text()).toContain('Name acme.render 1.2.0');
    expect(text()).toContain('acme · tools · Available');
    expect(text()).toContain('acme · tools · Incompatible');

    await act(async () => container.querySelectorAll('button[aria-pressed]')[0].click());
    expect(text()).toContain('acme · Signed catalog');
    expect(text()).toContain('linux / x86_64 / shipping');
    expect(text()).toContain('2.0 KiB download · 4.0 KiB installed');
    expect(text()).toContain('No authored dependencies.');
    expect(text()).toContain('main · runtime, editor');
    await click('Review installation');
    expect(button('Install package version')).toBeTruthy();

    // Another engine: the offers and the review go, and a new review plans first.
    await change('Engine installation', '7');
    expect(byText('button', 'Install package version')).toBeUndefined();
    await click('Load signed catalog');
    await act(async () => container.querySelectorAll('button[aria-pressed]')[0].click());
    await click('Review installation');
    await click('Install package version');
    expect(sent('acquire_plugin')).toEqual([
      { installation: 4, id: 'acme.render', version: '1.2.0', confirmed: null, repair: false },
      { installation: 7, id: 'acme.render', version: '1.2.0', confirmed: null, repair: false },
      { installation: 7, id: 'acme.render', version: '1.2.0', confirmed: 'fp-2', repair: false },
    ]);
    expect(text()).toContain('Plugin package installed and verified.');
    // The review closed at once; its room stays where it was, so that nothing
    // below slides under the pointer, until the pointer leaves it.
    expect(byText('button', 'Install package version')).toBeUndefined();
    const room = container.querySelector('.kept-place');
    expect(room).not.toBeNull();
    expect(room.nextElementSibling.querySelector('[role=status]').textContent).toBe('Plugin package installed and verified.');
    await act(async () => room.dispatchEvent(new MouseEvent('mouseleave')));
    expect(container.querySelector('.kept-place')).toBeNull();
    expect(text()).toContain('acme · tools · Installed');
    // The installed list is read again after the install.
    expect(sent('maintain_packages')).toHaveLength(2);
    // An installed offer is reviewed as a repair.
    expect(button('Review verification and repair')).toBeTruthy();
  });

  test('an incompatible offer shows its reason and offers nothing to do', async () => {
    script();
    const propose = vi.fn();
    await render(<Plugins repository={REPOSITORY} onError={vi.fn()} onProposeRequirement={propose} />);
    await click('Load signed catalog');
    await act(async () => container.querySelectorAll('button[aria-pressed]')[1].click());
    expect(text()).toContain('plugin needs another Engine API');
    expect(byText('button', 'Review installation')).toBeUndefined();
    expect(byText('button', 'Add to a project')).toBeUndefined();
    await act(async () => container.querySelectorAll('button[aria-pressed]')[0].click());
    await click('Add to a project');
    expect(propose).toHaveBeenCalledWith({ plugin: 'acme.render', version: '1.2.0' });
  });

  test('filters narrow the list', async () => {
    script();
    await render(<Plugins repository={REPOSITORY} onError={vi.fn()} />);
    await click('Load signed catalog');
    await change('Search plugins', 'FUTURE');
    expect(container.querySelectorAll('button[aria-pressed]')).toHaveLength(1);
    await change('Search plugins', 'nothing at all');
    expect(text()).toContain('No signed artifacts match the current selection.');
  });

  test('offline, the page points to the repository settings', async () => {
    script();
    const navigate = vi.fn();
    await render(<Plugins repository={null} onError={vi.fn()} onNavigate={navigate} />);
    expect(text()).toContain('Configure an authenticated repository to discover packages.');
    expect(byText('button', 'Load signed catalog')).toBeUndefined();
    await click('Repository settings');
    expect(navigate).toHaveBeenCalledWith('Settings');
  });
});

describe('package storage panel', () => {
  const object = (name, digest, kind, retained_by = [], current = true) => ({
    object: name, digest, kind, current, retained_by, id: `pkg.${digest}`, name: `Package ${digest}`, version: '1.0.0', bytes: 1024,
  });

  test('pins, protected copies and garbage collection', async () => {
    let pinned = false;
    bridge.handlers = {
      maintain_packages: ({ apply }) =>
        apply
          ? { objects: [], removed: ['x-1', 'y-1'], reclaimable_bytes: 2048 }
          : {
              objects: [
                object('a-1', 'a', 'plugin', pinned ? ['pin'] : []),
                object('b-1', 'b', 'sample'),
                object('b-2', 'b', 'sample', ['active_host'], false),
              ],
              removed: [],
              reclaimable_bytes: 2048,
            },
      pin_package: ({ retain }) => {
        pinned = retain;
        return null;
      },
      verify_package: () => null,
    };
    await render(<PackageStoragePanel />);
    expect(text()).toContain('2.0 KiB reclaimable in the managed store.');
    await change('Installed package', 'a-1');
    expect(text()).toContain('pkg.a · 1.0.0 · 1.0 KiB');
    await click('Pin package');
    expect(sent('pin_package')).toEqual([{ digest: 'a', retain: true }]);
    expect(text()).toContain('Protected by Pinned.');
    expect(button('Review removal').disabled).toBe(true);
    await click('Release pin');
    expect(sent('pin_package')[1]).toEqual({ digest: 'a', retain: false });
    await click('Verify files offline');
    expect(text()).toContain('Installed package inventory verified.');

    // The current copy of b is unprotected, its older copy is not: no removal.
    await change('Installed package', 'b-1');
    expect(button('Review removal').disabled).toBe(true);
    await change('Installed package', 'b-2');
    expect(byText('button', 'Verify files offline')).toBeUndefined();

    await click('Review garbage collection');
    expect(text()).toContain('Collect up to 32 unreferenced objects.');
    await click('Apply');
    expect(sent('maintain_packages').at(-2)).toEqual({ digest: null, apply: true, limit: 32 });
    expect(text()).toContain('2 package objects removed.');
    expect(text()).not.toContain('Collect up to 32');
  });

  test('the plugin form lists plugin packages only and offers no collection', async () => {
    bridge.handlers = { maintain_packages: () => ({ objects: [object('s-1', 's', 'sample')], removed: [], reclaimable_bytes: 9 }) };
    await render(<PackageStoragePanel pluginsOnly />);
    expect(text()).toContain('Installed plugin packages');
    expect(text()).toContain('No installed plugin packages.');
    expect(byText('button', 'Review garbage collection')).toBeUndefined();
    expect(text()).not.toContain('reclaimable');
  });

  test('a collection that waits is described by the reclaimable size that stops it', async () => {
    let reclaimable = 0;
    bridge.handlers = { maintain_packages: () => ({ objects: [object('a-1', 'a', 'plugin')], removed: [], reclaimable_bytes: reclaimable }) };
    await render(<PackageStoragePanel />);
    const collect = button('Review garbage collection');
    expect(collect.disabled).toBe(true);
    expect(document.getElementById(collect.getAttribute('aria-describedby'))?.textContent).toBe(
      '0 B reclaimable in the managed store.',
    );
    reclaimable = 2048;
    await click('Refresh inventory');
    expect(button('Review garbage collection').disabled).toBe(false);
    expect(button('Review garbage collection').getAttribute('aria-describedby')).toBeNull();
  });

  // What a press does while another action of the panel has not answered: the
  // command is sent, or the control waits with the line of what holds it.
  const waits = (control) => control.disabled || control.getAttribute('aria-disabled') === 'true';
  const why = (control) => document.getElementById(control.getAttribute('aria-describedby') ?? '')?.textContent ?? null;
  const pressed = async (name) => {
    const control = button(name);
    await act(async () => control.click());
    await settle();
  };
  // Three free current packages; each command answers when the test says.
  const held = () => {
    const answers = [];
    const later = (name) => (args) => {
      const answer = deferred();
      answers.push({ name, args, answer });
      return answer.promise;
    };
    const report = { objects: ['a', 'b', 'c'].map((digest) => object(`${digest}-1`, digest, 'plugin')), removed: [],
      reclaimable_bytes: 3072 };
    let reads = 0;
    bridge.handlers = {
      maintain_packages: (args) => (args.apply || reads++ > 0 ? later('maintain_packages')(args) : report),
      pin_package: later('pin_package'),
      verify_package: later('verify_package'),
    };
    const answerAll = async () => {
      while (answers.some((entry) => !entry.done)) {
        for (const entry of answers.filter((pending) => !pending.done)) {
          entry.done = true;
          await act(async () => entry.answer.resolve(entry.name === 'maintain_packages'
            ? { ...report, removed: entry.args.apply ? ['b-1'] : [] } : null));
        }
        await settle();
      }
    };
    return { answers, answerAll };
  };

  test('a verification holds pins, removals and the read, said beside them; another version is verified beside it', async () => {
    const { answers, answerAll } = held();
    await render(<PackageStoragePanel />);
    await change('Installed package', 'a-1');
    await pressed('Verify files offline');
    expect(sent('verify_package')).toEqual([{ digest: 'a' }]);

    expect(waits(button('Pin package'))).toBe(true);
    expect(why(button('Pin package'))).toBe(VERIFYING);
    await pressed('Pin package');
    expect(sent('pin_package')).toEqual([]);
    // "Refresh inventory" reads once the verification has answered.
    await pressed('Refresh inventory');
    expect(sent('maintain_packages')).toHaveLength(1);
    expect(button('Refresh inventory').hasAttribute('data-busy')).toBe(true);

    await change('Installed package', 'b-1');
    expect(waits(button('Verify files offline'))).toBe(false);
    await pressed('Verify files offline');
    expect(sent('verify_package')).toEqual([{ digest: 'a' }, { digest: 'b' }]);
    await pressed('Review removal');
    expect(waits(button('Apply'))).toBe(true);
    expect(why(button('Apply'))).toBe(VERIFYING);
    expect(waits(button('Cancel'))).toBe(false);

    await answerAll();
    expect(sent('maintain_packages')).toHaveLength(2);
    expect(button('Refresh inventory').hasAttribute('data-busy')).toBe(false);
    expect(waits(button('Apply'))).toBe(false);
    expect(why(button('Pin package'))).toBeNull();
    expect(answers.map((entry) => entry.name)).toEqual(['verify_package', 'verify_package', 'maintain_packages']);
  });

  // Each action that holds the store alone, pressed and not yet answered, and the
  // line its waiting controls show.
  test.each([
    ['Pin package', PINNING],
    ['Refresh inventory', READING_INVENTORY],
    ['Apply', REMOVING],
  ])('while %s runs, verification and pins wait with %j', async (name, line) => {
    const { answerAll } = held();
    await render(<PackageStoragePanel />);
    await change('Installed package', 'b-1');
    if (name === 'Apply') await pressed('Review removal');
    await pressed(name);
    for (const control of [button('Verify files offline'), button('Pin package')]) {
      expect(waits(control)).toBe(true);
      expect(why(control)).toBe(line);
    }
    await pressed('Verify files offline');
    expect(sent('verify_package')).toEqual([]);
    // A removal under way holds its review: neither another choice nor Cancel takes it away.
    if (name === 'Apply') {
      expect(fieldNamed('Installed package').disabled).toBe(true);
      for (const control of [button('Cancel'), button('Review garbage collection')]) {
        expect(waits(control)).toBe(true);
        expect(why(control)).toBe(REMOVING);
      }
    } else {
      expect(waits(button('Review garbage collection'))).toBe(false);
    }
    await answerAll();
    expect(waits(button('Verify files offline'))).toBe(false);
    await pressed('Verify files offline');
    expect(sent('verify_package')).toEqual([{ digest: 'b' }]);
    await answerAll();
  });

  test('a failed removal keeps its review', async () => {
    bridge.handlers = {
      maintain_packages: ({ apply }) => {
        if (apply) throw { code: 'metadata', message: 'invalid distribution metadata: package is missing or retained' };
        return { objects: [object('a-1', 'a', 'plugin')], removed: [], reclaimable_bytes: 1024 };
      },
    };
    await render(<PackageStoragePanel />);
    await change('Installed package', 'a-1');
    await click('Review removal');
    await click('Apply');
    expect(sent('maintain_packages').at(-1)).toEqual({ digest: 'a', apply: true, limit: 32 });
    expect(text()).toContain('[metadata] invalid distribution metadata: package is missing or retained');
    expect(text()).toContain('Remove unreferenced copies of this package.');
  });
});

describe('reference projects', () => {
  const sample = { object: 's-1', digest: 'sd', kind: 'sample', current: true, retained_by: [], id: 'com.example.plain',
    name: 'Plain sample', version: '1.0.0', bytes: 5 };

  test('offline, installed samples are listed from the store and create projects', async () => {
    bridge.handlers = {
      maintain_packages: () => ({ objects: [sample, { ...sample, object: 't-1', digest: 'td', kind: 'template' }],
        removed: [], reclaimable_bytes: 0 }),
      create_reference_project: () => ({ id: 'p-1' }),
    };
    const created = vi.fn();
    await render(<ReferenceProjects installations={ENGINES} online={false} onCreated={created} />);
    expect(text()).toContain('Plain sample 1.0.0');
    expect(text()).not.toContain('td');
    await click('Select');
    expect(button('Create project').disabled).toBe(true);
    const why = (control) => document.getElementById(control.getAttribute('aria-describedby'))?.textContent ?? null;
    expect(why(button('Create project'))).toBe('Enter the new project folder above.');
    // A name alone is refused beside the field; the button still says why it waits.
    await change('New project folder', 'Plain');
    expect(button('Create project').disabled).toBe(true);
    expect(why(button('Create project'))).toBe('Correct the new project folder above.');
    await change('New project folder', '  /home/u/Plain  ');
    expect(button('Create project').getAttribute('aria-describedby')).toBeNull();
    await click('Create project');
    expect(sent('create_reference_project')).toEqual([
      { digest: 'sd', installation: 4, destination: '/home/u/Plain', online: false },
    ]);
    expect(created).toHaveBeenCalledWith({ id: 'p-1' });
    expect(fieldNamed('New project folder').value).toBe('');
  });

  // The creation belongs to the session, not to the panel that started it.
  test('a creation the panel was left during: opened again it is busy, then says how it ended, and opens nothing', async () => {
    const creation = deferred();
    bridge.handlers = {
      maintain_packages: () => ({ objects: [sample], removed: [], reclaimable_bytes: 0 }),
      create_reference_project: () => creation.promise,
    };
    const sessions = createSessions();
    const created = vi.fn();
    const panel = () => (
      <Sessions.Provider value={sessions}>
        <ReferenceProjects installations={ENGINES} online={false} onCreated={created} />
      </Sessions.Provider>
    );
    await render(panel());
    await click('Select');
    await change('New project folder', '/home/u/Plain');
    await click('Create project');
    remount();
    await render(panel());
    expect(fieldNamed('Library').disabled).toBe(true);
    expect(text()).toContain('Working…');
    const record = { id: 1, command: 'create_reference_project', label: 'Create project', result: null, error: null };
    await act(async () => sessions.activities.take([{ ...record, state: 'running' }]));

    await act(async () => creation.resolve({ id: 'p-1' }));
    await act(async () => sessions.activities.take([{ ...record, state: 'ended', result: { id: 'p-1' } }]));
    await settle();
    expect(fieldNamed('Library').disabled).toBe(false);
    expect(container.querySelector('[role=status]').textContent).toBe('Project created and registered.');
    expect(created).not.toHaveBeenCalled();
  });

  test('a folder the creation refuses as a file or as not empty is said beside the field until it is edited', async () => {
    const notEmpty = 'The new project folder exists and is not empty: choose a folder that does not exist yet, or an empty one.';
    bridge.handlers = {
      maintain_packages: () => ({ objects: [sample], removed: [], reclaimable_bytes: 0 }),
      create_reference_project: ({ destination }) =>
        destination === '/tmp' ? Promise.reject({ code: 'invalid_input', message: notEmpty }) : { id: 'p-1' },
    };
    await render(<ReferenceProjects installations={ENGINES} online={false} onCreated={() => {}} />);
    await click('Select');
    await change('New project folder', '/tmp');
    await click('Create project');
    const input = fieldNamed('New project folder');
    expect(document.getElementById(input.getAttribute('aria-describedby')).textContent).toBe(notEmpty);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(button('Create project').disabled).toBe(true);
    expect(container.querySelector('[role=alert]')).toBeNull();
    await change('New project folder', '/home/u/Plain');
    expect(input.getAttribute('aria-invalid')).toBeNull();
    expect(text()).not.toContain(notEmpty);
    await click('Create project');
    expect(sent('create_reference_project').map((args) => args.destination)).toEqual(['/tmp', '/home/u/Plain']);
  });

  test('online, a signed reference is installed and then offers creation', async () => {
    let installed = false;
    bridge.handlers = {
      maintain_packages: () => ({ objects: installed ? [sample] : [], removed: [], reclaimable_bytes: 0 }),
      content_catalog: () => [
        { id: 'com.example.plain', version: '1.0.0', name: 'Plain sample', digest: 'sd', required_components: ['runtime'],
          archive_bytes: 2048, incompatibility: null, installed: false },
        { id: 'com.example.editor', version: '1.0.0', name: 'Editor', digest: 'ed', required_components: ['editor'],
          archive_bytes: 1, incompatibility: 'invalid distribution metadata: content package needs Engine component editor',
          installed: false },
      ],
      acquire_content: () => {
        installed = true;
        return { digest: 'sd' };
      },
    };
    await render(<ReferenceProjects installations={ENGINES} online />);
    expect(text()).toContain('No installed references in this library.');
    await click('Load signed library');
    expect(sent('content_catalog')).toEqual([{ installation: 4, kind: 'sample' }]);
    expect(text()).toContain('2.0 KiB download');
    await act(async () => [...container.querySelectorAll('button')].filter((b) => b.textContent === 'Select')[1].click());
    expect(button('Install signed reference').disabled).toBe(true);
    await act(async () => [...container.querySelectorAll('button')].filter((b) => b.textContent === 'Select')[0].click());
    expect(text()).toContain('Engine components: runtime');
    await click('Install signed reference');
    expect(sent('acquire_content')).toEqual([{ kind: 'sample', id: 'com.example.plain', version: '1.0.0' }]);
    expect(text()).toContain('Reference package installed and verified.');
    expect(fieldNamed('New project folder')).toBeTruthy();
    expect(sent('maintain_packages')).toHaveLength(2);

    // Another library drops the loaded offers.
    await change('Library', 'template');
    expect(text()).toContain('No installed references in this library.');
  });

  test('the template form has no library choice', async () => {
    bridge.handlers = { maintain_packages: () => EMPTY_REPORT };
    await render(<ReferenceProjects installations={ENGINES} online templatesOnly />);
    expect(text()).toContain('Create from a template');
    expect([...container.querySelectorAll('label')].some((l) => l.textContent.startsWith('Library'))).toBe(false);
    await click('Load signed library');
    // No handler: the failure is the panel's formatted error.
    expect(sent('content_catalog')).toEqual([{ installation: 4, kind: 'template' }]);
    expect(text()).toContain('[internal] unscripted content_catalog');
  });
});
