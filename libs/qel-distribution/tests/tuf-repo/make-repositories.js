#!/usr/bin/env node
// Builds the signed test repositories of the update-framework client with an
// independent implementation (@tufjs/models): metadata records, canonical JSON and
// signing are all its own; this script only chooses keys, versions and expiries
// (relative to now) and writes the files.
//
//   node make-repositories.js OUTDIR            every test scenario
//   node make-repositories.js OUTDIR bench      the benchmark repository only
//   node make-repositories.js OUTDIR bench-open the open benchmark's repositories only
//   node make-repositories.js OUTDIR bench-archive [BYTES]
//                                               the archive-cache benchmark's repository
//   node make-repositories.js OUTDIR bench-packages
//                                               the package benchmark's 5,000 plugin artifacts
//   node make-repositories.js OUTDIR bench-release [BYTES]
//                                               the download runner benchmark's release
//   node make-repositories.js OUTDIR demo [MIB] a small demo repository to try the program
//                                               with ("root.json", "repository"); MIB
//                                               makes its runtime archive that large
//   node make-repositories.js OUTDIR sign FILES every file below FILES signed as a
//                                               target of one consistent-snapshot
//                                               repository ("root.json", "repo-1")
//
// Each scenario is a directory holding "root.json" (the root to provision, outside
// every repository) and one or more repositories "repo-1", "repo-2", ... that a test
// opens in turn with the same trust state.
'use strict';

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { canonicalize } = require('@tufjs/canonical-json');
const { Metadata, Signature } = require('@tufjs/models');

const DAY = 24 * 3600 * 1000;

function expiry(days) {
  return new Date(Date.now() + days * DAY).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// A key pair of one of the three schemes, in the encodings tools write today.
function makeKey(kind) {
  let publicValue, keytype, scheme, sign;
  if (kind === 'ed25519') {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    publicValue = publicKey.export({ type: 'spki', format: 'der' }).subarray(12).toString('hex');
    keytype = scheme = 'ed25519';
    sign = (data) => crypto.sign(null, data, privateKey);
  } else if (kind === 'ecdsa') {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    publicValue = publicKey.export({ type: 'spki', format: 'pem' });
    keytype = 'ecdsa';
    scheme = 'ecdsa-sha2-nistp256';
    sign = (data) => crypto.sign('sha256', data, privateKey); // DER signature
  } else if (kind === 'rsa') {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    publicValue = publicKey.export({ type: 'spki', format: 'pem' });
    keytype = 'rsa';
    scheme = 'rsassa-pss-sha256';
    sign = (data) =>
      crypto.sign('sha256', data, {
        key: privateKey,
        padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
        saltLength: 32,
      });
  } else {
    throw new Error(`unknown key kind ${kind}`);
  }
  const json = { keytype, scheme, keyval: { public: publicValue } };
  const keyid = sha256(JSON.stringify(json));
  return { keyid, json, sign };
}

// The bytes the last signature of each role covered, as the signer produced them.
const signedBytes = {};
let signingRole = null;

function signer(key, keyid = key.keyid) {
  return (data) => {
    signedBytes[signingRole] = Buffer.from(data);
    return new Signature({ keyID: keyid, sig: key.sign(data).toString('hex') });
  };
}

// Builds metadata through the models: the records validate the shape, and signing
// canonicalizes the signed part with the models' own canonical JSON.
function signedMetadata(kind, signed, signers) {
  signingRole = kind;
  if (kind === 'targets' && Object.keys(signed.targets).length > 1000) return signedLarge(signed, signers);
  const md = Metadata.fromJSON(kind, { signed, signatures: [] });
  for (const s of signers) md.sign(s, true);
  return JSON.stringify(md.toJSON(), null, 1);
}

// The models copy the whole targets map once per entry when converting it, which
// takes minutes for 15,000 targets; large targets metadata is therefore signed over
// the same canonical JSON implementation the models use, without the records.
function signedLarge(signed, signers) {
  signingRole = 'targets';
  const bytes = Buffer.from(canonicalize(signed));
  const signatures = signers.map((s) => s(bytes).toJSON());
  return JSON.stringify({ signatures, signed }, null, 1);
}

// How the role above describes a metadata file: its version, length and digest (the
// real ones unless a scenario tampers with them).
function described(version, bytes, length = bytes.length, hash = sha256(bytes)) {
  return { version, length, hashes: { sha256: hash } };
}

// `meta` with `extra` hashes listed beside its own.
function withHashes(meta, extra = {}) {
  return { ...meta, hashes: { ...meta.hashes, ...extra } };
}

// The public key of an ECDSA key pair in the encoding OpenSSL writes with `options`
// ("-conv_form compressed", "-param_enc explicit"), as PEM or, with `hex`, as the
// hex of its DER.
function ecdsaEncoding(key, options, hex = false) {
  const args = ['ec', '-pubin', '-pubout', ...options];
  if (hex) args.push('-outform', 'DER');
  const out = execFileSync('openssl', args, { input: key.json.keyval.public, stdio: ['pipe', 'pipe', 'ignore'] });
  return hex ? out.toString('hex') : out.toString();
}

// The state of one repository: keys per role, root history, versions, expiries and
// target files. `publish` writes the current state into a directory.
class World {
  constructor({ kind = 'ed25519', consistent = true, rootKeys = 1, rootThreshold = 1 } = {}) {
    this.kind = kind;
    this.consistent = consistent;
    this.keys = {
      root: Array.from({ length: rootKeys }, () => makeKey(kind)),
      timestamp: [makeKey(kind)],
      snapshot: [makeKey(kind)],
      targets: [makeKey(kind)],
    };
    this.thresholds = { root: rootThreshold, timestamp: 1, snapshot: 1, targets: 1 };
    this.extraKeys = {}; // keyid -> json, for keys listed under ids of their own
    this.extraKeyids = { root: [], timestamp: [], snapshot: [], targets: [] };
    this.roots = []; // serialized root versions, index = version - 1
    this.rootSigned = [];
    this.versions = { timestamp: 1, snapshot: 1, targets: 1 };
    this.expires = { root: 365, timestamp: 1, snapshot: 7, targets: 30 };
    this.files = {};
    this.targetsExtra = {}; // extra fields of the targets' signed part
    this.timestampExtra = {};
    this.targetHashes = {}; // name -> hashes overriding the computed ones
    this.targetLengths = {}; // name -> length overriding the real one
    this.snapshotExtraMeta = {};
    this.signRoot();
  }

  rootJson(version) {
    const keys = {};
    const roles = {};
    for (const role of ['root', 'timestamp', 'snapshot', 'targets']) {
      for (const k of this.keys[role]) keys[k.keyid] = k.json;
      roles[role] = {
        keyids: this.keys[role].map((k) => k.keyid).concat(this.extraKeyids[role]),
        threshold: this.thresholds[role],
      };
    }
    Object.assign(keys, this.extraKeys);
    return {
      _type: 'root',
      spec_version: '1.0.31',
      version,
      expires: expiry(this.expires.root),
      keys,
      roles,
      consistent_snapshot: this.consistent,
      x_qel_note: {
        comment: 'unknown fields are signed too: "quoted" \\ and ü',
        controls: 'written as they are: tab\t, line\n, bell\u0007, nul\u0000, del\u007f',
        list: [3, 1, 2],
      },
    };
  }

  // Signs the next root version with `signers` (default: the previous root keys and
  // the new ones).
  signRoot(signers) {
    const version = this.roots.length + 1;
    const previous = this.rootSigned.length ? this.rootSigned[this.rootSigned.length - 1] : [];
    const current = this.keys.root.slice(0, this.thresholds.root);
    const chosen = signers || [...new Set([...previous, ...current])];
    this.roots.push(signedMetadata('root', this.rootJson(version), chosen.map((k) => signer(k))));
    this.rootSigned.push(this.keys.root.slice());
  }

  rotate(role, count = 1) {
    this.keys[role] = Array.from({ length: count }, () => makeKey(this.kind));
  }

  targetPath(name) {
    if (!this.consistent) return name;
    const slash = name.lastIndexOf('/');
    const hash = this.targetHashes[name]?.sha256 || sha256(this.files[name]);
    return `${name.slice(0, slash + 1)}${hash}.${name.slice(slash + 1)}`;
  }

  // The metadata of `role` at its current version and expiry over `fields`, signed by
  // the role's keys and `extraSigners`.
  signRole(role, fields, extraSigners = []) {
    return signedMetadata(
      role,
      { _type: role, spec_version: '1.0.31', version: this.versions[role], expires: expiry(this.expires[role]), ...fields },
      this.keys[role].map((k) => signer(k)).concat(extraSigners),
    );
  }

  publish(dir, { tamper = {}, metadataOnly = false } = {}) {
    const meta = path.join(dir, 'metadata');
    const targetsDir = path.join(dir, 'targets');
    fs.mkdirSync(meta, { recursive: true });
    fs.mkdirSync(targetsDir, { recursive: true });
    this.roots.forEach((bytes, i) => fs.writeFileSync(path.join(meta, `${i + 1}.root.json`), bytes));

    const targets = {};
    for (const [name, bytes] of Object.entries(this.files)) {
      targets[name] = { length: this.targetLengths[name] ?? bytes.length, hashes: this.targetHashes[name] || { sha256: sha256(bytes) } };
      if (metadataOnly && bytes.length < 1024) continue;
      const file = path.join(targetsDir, this.targetPath(name));
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, tamper.files?.[name] ?? bytes);
    }
    const targetsBytes = this.signRole('targets', { targets, ...this.targetsExtra }, this.targetsSigners);
    const targetsName = this.consistent ? `${this.versions.targets}.targets.json` : 'targets.json';
    fs.writeFileSync(path.join(meta, targetsName), tamper.targets ?? targetsBytes);

    const snapshotBytes = this.signRole('snapshot', {
      meta: {
        'targets.json': described(this.snapshotTargetsVersion ?? this.versions.targets, targetsBytes,
          tamper.targetsLength, tamper.targetsHash),
        ...this.snapshotExtraMeta,
      },
    });
    const snapshotName = this.consistent ? `${this.versions.snapshot}.snapshot.json` : 'snapshot.json';
    fs.writeFileSync(path.join(meta, snapshotName), snapshotBytes);

    const timestampBytes = this.signRole('timestamp', {
      meta: {
        'snapshot.json': withHashes(described(this.timestampSnapshotVersion ?? this.versions.snapshot, snapshotBytes,
          tamper.snapshotLength, tamper.snapshotHash), tamper.snapshotHashes),
      },
      ...this.timestampExtra,
    }, this.timestampSigners);
    fs.writeFileSync(path.join(meta, 'timestamp.json'), timestampBytes);
  }

  writeRoot(scenarioDir, version = 1) {
    fs.writeFileSync(path.join(scenarioDir, 'root.json'), this.roots[version - 1]);
  }
}

const basicFiles = () => ({
  'catalog/stable.json': Buffer.from('{"channel":"stable","releases":[]}\n'),
  'top.txt': Buffer.from('a target without a directory\n'),
  'content/template/x.y/1.0.0/manifest.json': Buffer.from('{"dots":"in directories"}\n'),
  'archives/engine.zip': crypto.randomBytes(300000),
  'empty.bin': Buffer.alloc(0),
});

// name -> function(scenario directory)
const scenarios = {
  'consistent-ed25519'(dir) {
    const w = new World({ kind: 'ed25519', consistent: true });
    w.files = basicFiles();
    // Delegations are listed but never searched.
    w.targetsExtra = {
      delegations: {
        keys: { [w.keys.targets[0].keyid]: w.keys.targets[0].json },
        roles: [{ name: 'projects', keyids: [w.keys.targets[0].keyid], threshold: 1, terminating: true, paths: ['projects/*'] }],
      },
      x_qel_extra: { nested: { b: 1, a: 'two' } },
    };
    w.snapshotExtraMeta = { 'projects.json': { version: 1 } };
    w.writeRoot(dir);
    const root = signedBytes.root;
    w.publish(path.join(dir, 'repo-1'));
    // What the signer signed of each role, to hold the client's canonical form against.
    fs.mkdirSync(path.join(dir, 'signed-bytes'));
    for (const role of ['timestamp', 'snapshot', 'targets']) {
      fs.writeFileSync(path.join(dir, 'signed-bytes', `${role}.json`), signedBytes[role]);
    }
    fs.writeFileSync(path.join(dir, 'signed-bytes', 'root.json'), root);
  },
  'plain-ed25519'(dir) {
    const w = new World({ kind: 'ed25519', consistent: false });
    w.files = basicFiles();
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  // A target listed with a SHA-512 only, beside a normal one.
  'sha512-only'(dir) {
    const w = new World({ kind: 'ed25519', consistent: false });
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.files['only-sha512.txt'] = Buffer.from('listed without a sha256\n');
    w.targetHashes['only-sha512.txt'] = {
      sha512: crypto.createHash('sha512').update(w.files['only-sha512.txt']).digest('hex'),
    };
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  ecdsa(dir) {
    const w = new World({ kind: 'ecdsa', consistent: true });
    w.files = basicFiles();
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  rsa(dir) {
    const w = new World({ kind: 'rsa', consistent: false });
    w.files = basicFiles();
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  // Root 1 -> 4, each version with new root keys (2 of 3 from version 2 on);
  // version 2 has expired by now, which does not matter once version 3 follows.
  rotation(dir) {
    const w = new World({ kind: 'ed25519', consistent: true });
    w.files = { 'top.txt': Buffer.from('rotated\n') };
    w.rotate('root', 3);
    w.thresholds.root = 2;
    w.expires.root = -1;
    w.signRoot();
    w.expires.root = 365;
    w.rotate('root', 3);
    w.signRoot();
    w.rotate('root', 3);
    w.rotate('targets');
    w.signRoot();
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  // Root 2 is signed by only one of the two keys root 1 requires.
  'rotation-weak'(dir) {
    const w = new World({ kind: 'ed25519', consistent: true, rootKeys: 2, rootThreshold: 2 });
    w.files = { 'top.txt': Buffer.from('weak\n') };
    const old = w.keys.root;
    w.rotate('root', 1);
    w.thresholds.root = 1;
    w.signRoot([old[0], w.keys.root[0]]);
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  'rollback-timestamp'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions.timestamp = 2;
    w.publish(path.join(dir, 'repo-1'));
    w.versions.timestamp = 1;
    w.publish(path.join(dir, 'repo-2'));
  },
  'rollback-snapshot'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions.timestamp = 2;
    w.versions.snapshot = 2;
    w.publish(path.join(dir, 'repo-1'));
    w.versions.timestamp = 3;
    w.versions.snapshot = 1;
    w.publish(path.join(dir, 'repo-2'));
  },
  'rollback-targets'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
    w.publish(path.join(dir, 'repo-1'));
    w.versions = { timestamp: 3, snapshot: 3, targets: 1 };
    w.publish(path.join(dir, 'repo-2'));
  },
  // Targets re-signed under the same version: the newer snapshot signs the new bytes,
  // so a stored copy of the old ones must not be reused.
  'targets-resigned'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
    w.files = { 'top.txt': Buffer.from('y\n'), 'new.txt': Buffer.from('new\n') };
    w.versions = { timestamp: 2, snapshot: 2, targets: 1 };
    w.publish(path.join(dir, 'repo-2'));
  },
  // The snapshot names a targets version that the targets file does not carry.
  'targets-version-mismatch'(dir) {
    const w = new World({ consistent: false });
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions.targets = 2;
    w.snapshotTargetsVersion = 3;
    w.publish(path.join(dir, 'repo-1'));
  },
  'fast-forward-timestamp'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions.timestamp = 10;
    w.publish(path.join(dir, 'repo-1'));
    w.rotate('timestamp');
    w.signRoot();
    w.versions.timestamp = 1;
    w.publish(path.join(dir, 'repo-2'));
  },
  'fast-forward-snapshot'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions = { timestamp: 10, snapshot: 10, targets: 1 };
    w.publish(path.join(dir, 'repo-1'));
    // Without a key rotation the lower snapshot version is a rollback.
    w.versions = { timestamp: 11, snapshot: 1, targets: 1 };
    w.publish(path.join(dir, 'repo-2'));
    w.rotate('snapshot');
    w.signRoot();
    w.publish(path.join(dir, 'repo-3'));
  },
  // The snapshot key rotated while the old key stays listed under `keys`: a rotation
  // all the same, since the role no longer names it.
  'fast-forward-snapshot-kept-key'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.versions = { timestamp: 10, snapshot: 10, targets: 1 };
    w.publish(path.join(dir, 'repo-1'));
    const old = w.keys.snapshot[0];
    w.rotate('snapshot');
    w.extraKeys[old.keyid] = old.json;
    w.signRoot();
    w.versions = { timestamp: 11, snapshot: 1, targets: 1 };
    w.publish(path.join(dir, 'repo-2'));
  },
  // Version 3 of every role is trusted (repo-1). Then root 2, correctly signed but
  // already expired, replaces timestamp key T1 by T2 (repo-2). Then a mirror that no
  // longer serves 2.root.json replays the older timestamp version 2, signed by T1 and
  // not yet expired, which leads to an older target (repo-3).
  'expired-rotation-replay'(dir) {
    const w = new World();
    w.writeRoot(dir);
    const t1 = w.keys.timestamp;
    w.files = { 'top.txt': Buffer.from('version 3, mended\n') };
    w.versions = { timestamp: 3, snapshot: 3, targets: 3 };
    w.publish(path.join(dir, 'repo-1'));
    w.rotate('timestamp');
    w.expires.root = -1;
    w.signRoot();
    w.versions = { timestamp: 4, snapshot: 4, targets: 4 };
    w.publish(path.join(dir, 'repo-2'));
    publishMirror(w, path.join(dir, 'repo-3'), t1, 2, 'version 2, vulnerable\n');
  },
  // Root 2 replaces timestamp key T1 by T2, and version 3 of every role is trusted
  // under it (repo-1). A mirror that no longer serves 2.root.json then serves newer
  // metadata signed by T1, leading to another target (repo-2): only the stored root 2
  // refuses it.
  'rotated-timestamp-mirror'(dir) {
    const w = new World();
    w.writeRoot(dir);
    const t1 = w.keys.timestamp;
    w.rotate('timestamp');
    w.signRoot();
    w.files = { 'top.txt': Buffer.from('version 3, genuine\n') };
    w.versions = { timestamp: 3, snapshot: 3, targets: 3 };
    w.publish(path.join(dir, 'repo-1'));
    publishMirror(w, path.join(dir, 'repo-2'), t1, 4, 'version 4, forged\n');
  },
  // One key listed under two key ids; threshold 2 is met only by counting it twice.
  'one-key-twice'(dir) {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    const k = w.keys.targets[0];
    const twin = 'f'.repeat(64);
    w.extraKeys[twin] = k.json;
    w.extraKeyids.targets = [twin];
    w.thresholds.targets = 2;
    w.roots = [];
    w.rootSigned = [];
    w.signRoot();
    w.targetsSigners = [signer(k, twin)];
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  // Root 2 replaces root key R1 by R2; the next root is corrupt or expired, so the
  // update fails after root 2 verified (repo-1). Whoever still holds R1 then signs a
  // root 2 of their own with metadata and a target of their making (repo-2).
  'revoked-root-key-corrupt'(dir) { revokedRootKey(dir, 'corrupt'); },
  'revoked-root-key-expired'(dir) { revokedRootKey(dir, 'expired'); },
  // Version 3 of every role is trusted (repo-1); root 2 then adds a second timestamp
  // or snapshot key and keeps the first, and a mirror replays the older version 2 of
  // the metadata, signed by the first key and not yet expired (repo-2).
  'added-timestamp-key'(dir) { addedKeyReplay(dir, 'timestamp'); },
  'added-snapshot-key'(dir) { addedKeyReplay(dir, 'snapshot'); },
  // One ECDSA key listed under four key ids in four encodings, threshold 4, signed
  // once per key id: for the root role of root 2 and for the timestamp role.
  'one-key-encodings-root'(dir) { oneKeyEncodings(dir, 'root'); },
  'one-key-encodings-timestamp'(dir) { oneKeyEncodings(dir, 'timestamp'); },
  // Targets listing a correct SHA-256 beside a hash the client does not compute.
  'listed-hashes'(dir) {
    const w = new World({ consistent: false });
    w.files = {
      'sha1.txt': Buffer.from('beside a wrong sha1\n'),
      'unknown.txt': Buffer.from('beside an unknown algorithm\n'),
      'sha512.txt': Buffer.from('beside a correct sha512\n'),
    };
    w.targetHashes['sha1.txt'] = { sha256: sha256(w.files['sha1.txt']), sha1: '0'.repeat(40) };
    w.targetHashes['unknown.txt'] = { sha256: sha256(w.files['unknown.txt']), 'unknown-hash': 'ab'.repeat(32) };
    w.targetHashes['sha512.txt'] = {
      sha256: sha256(w.files['sha512.txt']),
      sha512: crypto.createHash('sha512').update(w.files['sha512.txt']).digest('hex'),
    };
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  },
  // The timestamp's entry of the snapshot: a correct SHA-256 beside a wrong SHA-1
  // (repo-1) or an unknown algorithm (repo-2).
  'snapshot-listed-hashes'(dir) {
    const w = new World({ consistent: false });
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'), { tamper: { snapshotHashes: { sha1: '0'.repeat(40) } } });
    w.publish(path.join(dir, 'repo-2'), { tamper: { snapshotHashes: { 'unknown-hash': 'ab'.repeat(32) } } });
  },
  // Version 1 is trusted (repo-1); then the new targets version 2 is expired (repo-2),
  // missing (repo-3) or signed by a key the root does not name (repo-4).
  'targets-update-fails'(dir) {
    const w = new World({ consistent: false });
    w.files = { 'top.txt': Buffer.from('version 1\n') };
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
    w.files = { 'top.txt': Buffer.from('version 2\n') };
    w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
    w.expires.targets = -1;
    w.publish(path.join(dir, 'repo-2'));
    w.expires.targets = 30;
    w.publish(path.join(dir, 'repo-3'));
    fs.rmSync(path.join(dir, 'repo-3', 'metadata', 'targets.json'));
    const genuine = w.keys.targets;
    w.keys.targets = [makeKey(w.kind)];
    w.publish(path.join(dir, 'repo-4'));
    w.keys.targets = genuine;
  },
  'many-targets'(dir) {
    const w = new World();
    payloadTargets(w.files, 15000);
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'), { metadataOnly: true });
  },
};

// A mirror that no longer serves the roots after the first: its metadata, at `version`
// of every role, signed with the timestamp keys `keys` and leading to `text`.
function publishMirror(w, dir, keys, version, text) {
  w.keys.timestamp = keys;
  w.roots = w.roots.slice(0, 1);
  w.files = { 'top.txt': Buffer.from(text) };
  w.versions = { timestamp: version, snapshot: version, targets: version };
  w.publish(dir);
}

function revokedRootKey(dir, next) {
  const w = new World();
  const r1 = w.keys.root;
  w.writeRoot(dir);
  w.rotate('root');
  w.signRoot();
  if (next === 'expired') w.expires.root = -1;
  w.signRoot();
  if (next === 'corrupt') w.roots[2] = w.roots[2].replace('"version": 3', '"version": 3, "x": 1');
  w.files = { 'top.txt': Buffer.from('genuine\n') };
  w.publish(path.join(dir, 'repo-1'));

  const fork = new World();
  fork.keys.root = r1;
  fork.roots = [];
  fork.rootSigned = [];
  fork.signRoot();
  fork.signRoot();
  fork.files = { 'top.txt': Buffer.from('forged\n') };
  fork.publish(path.join(dir, 'repo-2'));
}

function addedKeyReplay(dir, role) {
  const w = new World();
  w.writeRoot(dir);
  w.files = { 'top.txt': Buffer.from('version 3, mended\n') };
  w.versions = { timestamp: 3, snapshot: 3, targets: 3 };
  w.publish(path.join(dir, 'repo-1'));
  const first = w.keys[role];
  w.keys[role] = [...first, makeKey(w.kind)];
  w.signRoot();
  w.keys[role] = first;
  w.files = { 'top.txt': Buffer.from('version 2, vulnerable\n') };
  w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
  w.publish(path.join(dir, 'repo-2'));
}

function oneKeyEncodings(dir, role) {
  const w = new World({ kind: 'ecdsa' });
  w.files = { 'top.txt': Buffer.from('x\n') };
  const k = makeKey('ecdsa');
  const values = [
    k.json.keyval.public,
    ecdsaEncoding(k, ['-conv_form', 'compressed']),
    ecdsaEncoding(k, ['-param_enc', 'explicit']),
    ecdsaEncoding(k, ['-conv_form', 'compressed', '-param_enc', 'explicit'], true),
  ];
  const ids = values.map((v, i) => {
    const id = sha256(`${k.keyid}:${i}`);
    w.extraKeys[id] = { ...k.json, keyval: { public: v } };
    return id;
  });
  // Each encoding on its own: the key it stands for and a signature of it.
  const message = Buffer.from('one key, four encodings');
  fs.writeFileSync(path.join(dir, 'encodings.json'), JSON.stringify({
    keys: values.map((v) => ({ ...k.json, keyval: { public: v } })),
    message: message.toString('hex'),
    signature: k.sign(message).toString('hex'),
  }));
  const signers = ids.map((id) => signer(k, id));
  if (role === 'root') {
    w.writeRoot(dir);
    const r1 = w.keys.root;
    w.keys.root = [];
    w.extraKeyids.root = ids;
    w.thresholds.root = 4;
    w.roots.push(signedMetadata('root', w.rootJson(2), [...r1.map((key) => signer(key)), ...signers]));
  } else {
    w.keys.timestamp = [];
    w.extraKeyids.timestamp = ids;
    w.thresholds.timestamp = 4;
    w.roots = [];
    w.rootSigned = [];
    w.signRoot();
    w.writeRoot(dir);
    w.timestampSigners = signers;
  }
  w.publish(path.join(dir, 'repo-1'));
}

for (const role of ['root', 'timestamp', 'snapshot', 'targets']) {
  scenarios[`expired-${role}`] = (dir) => {
    const w = new World();
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.expires[role] = -1;
    if (role === 'root') {
      w.roots = [];
      w.rootSigned = [];
      w.signRoot();
    }
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'));
  };
}

// What the role above signs disagrees with the file it names.
const mismatches = {
  'snapshot-hash': { snapshotHash: '0'.repeat(64) },
  'snapshot-length': { snapshotLength: 5 },
  'targets-hash': { targetsHash: '0'.repeat(64) },
  'targets-length': { targetsLength: 5 },
};
for (const [name, tamper] of Object.entries(mismatches)) {
  scenarios[`mismatch-${name}`] = (dir) => {
    const w = new World({ consistent: name.startsWith('snapshot') });
    w.files = { 'top.txt': Buffer.from('x\n') };
    w.writeRoot(dir);
    w.publish(path.join(dir, 'repo-1'), { tamper });
  };
}

scenarios['bad-targets'] = (dir) => {
  const w = new World({ consistent: false });
  w.files = {
    'same-length.bin': Buffer.from('the signed bytes\n'),
    'longer.bin': Buffer.from('signed\n'),
    'shorter.bin': Buffer.from('signed and longer\n'),
    'good.bin': Buffer.from('good\n'),
    'short-digest.bin': Buffer.from('x\n'),
    'huge.bin': Buffer.from('x\n'),
  };
  w.targetHashes['short-digest.bin'] = { sha256: 'abcd' };
  w.targetLengths['huge.bin'] = 2 ** 53;
  w.writeRoot(dir);
  w.publish(path.join(dir, 'repo-1'), {
    tamper: {
      files: {
        'same-length.bin': Buffer.from('THE signed bytes\n'),
        'longer.bin': Buffer.from('signed plus more\n'),
        'shorter.bin': Buffer.from('signed\n'),
      },
    },
  });
};

// Catalogs and content packages as the documents of the system describe them.
scenarios.documents = (dir) => {
  const w = new World({ consistent: true });
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const entry = (id, manifest) => ({
    release_id: id, version: '1.2.0', platform: 'linux', architecture: 'x86_64',
    configuration: 'shipping', manifest,
  });
  const catalog = (channel, releases) =>
    Buffer.from(JSON.stringify({ schema_version: 1, kind: 'catalog', product: 'qel-engine', channel, releases }));
  const r1 = Buffer.from('{"release": 1}');
  const r2 = Buffer.from('{"release": 2}');
  w.files['releases/r-1.json'] = r1;
  w.files['releases/r-2.json'] = r2;
  w.files['catalog/stable.json'] = catalog('stable', [
    entry('r-1', target('releases/r-1.json', r1)), entry('r-2', target('releases/r-2.json', r2)),
  ]);
  w.files['catalog/preview.json'] = catalog('stable', []);
  w.files['catalog/nightly.json'] = catalog('nightly', [
    entry('r-2', target('releases/r-2.json', r2)),
    entry('r-1', { ...target('releases/r-1.json', r1), sha256: 'a'.repeat(64) }),
  ]);
  const payload = Buffer.from('zip bytes');
  const content = (type, id, version, archivePath) =>
    Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'content-package', type, id, version, name: 'Sample project',
      engine_api: { min_inclusive: '5.0.0', max_exclusive: '6.0.0' },
      required_components: ['runtime'],
      archive: { format: 'zip', target: { path: archivePath, size: payload.length, sha256: sha256(payload) } },
      inventory: [{ path: 'qelProject', size: 10, sha256: 'b'.repeat(64), mode: 420 }],
    }));
  const base = 'content/sample/com.example.sample/1.0.0';
  w.files[`${base}/manifest.json`] = content('sample', 'com.example.sample', '1.0.0', `${base}/payload.zip`);
  w.files[`${base}/payload.zip`] = payload;
  // Points at another package's (signed) payload.
  w.files['content/sample/com.example.other/1.0.0/manifest.json'] =
    content('sample', 'com.example.other', '1.0.0', `${base}/payload.zip`);
  // Stored as a template but describes a sample.
  w.files['content/template/com.example.tpl/2.0.0/manifest.json'] =
    content('sample', 'com.example.tpl', '2.0.0', 'content/template/com.example.tpl/2.0.0/payload.zip');
  // Its payload is not signed.
  w.files['content/sample/com.example.unsigned/1.0.0/manifest.json'] =
    content('sample', 'com.example.unsigned', '1.0.0', 'content/sample/com.example.unsigned/1.0.0/payload.zip');
  w.writeRoot(dir);
  w.publish(path.join(dir, 'repo-1'));
};

// Release manifests behind a catalog, made from the valid release document of the
// golden tests with signed component archives. The fixtures are cached by the
// version of this script alone, so a change to that document shows here only once
// they are made again.
scenarios.releases = (dir) => {
  const w = new World({ consistent: true });
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const base = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'drivers', 'golden', 'release', 'valid.json')));
  for (const component of base.components) {
    const name = component.archive.target.path;
    w.files[name] = Buffer.from(`${component.id} archive\n`);
    component.archive.target = target(name, w.files[name]);
  }
  const release = (id, { dirty = false, change = () => {} } = {}) => {
    const r = structuredClone(base);
    r.release_id = r.build.build_id = id;
    r.build.dirty = dirty;
    change(r);
    // Indented, so that bytes written back by a serializer would differ.
    return Buffer.from(JSON.stringify(r, null, 2) + '\n');
  };
  const entries = [];
  const publish = (id, bytes, version = '5.4.0') => {
    const name = `releases/${id}.json`;
    w.files[name] = bytes;
    entries.push({
      release_id: id, version, platform: 'linux', architecture: 'x86_64',
      configuration: 'shipping', manifest: target(name, bytes),
    });
  };
  publish('qel-5.4.0-linux', release('qel-5.4.0-linux'));
  publish('qel-5.4.1-linux', release('qel-5.4.1-linux'), '5.4.1'); // the build says 5.4.0
  publish('qel-5.4.0-dirty', release('qel-5.4.0-dirty', { dirty: true }));
  publish('qel-5.4.0-altered', release('qel-5.4.0-altered', {
    change: (r) => { r.components[0].archive.target.sha256 = 'd'.repeat(64); },
  }));
  w.files['catalog/stable.json'] = Buffer.from(JSON.stringify({
    schema_version: 1, kind: 'catalog', product: 'qel-engine', channel: 'stable', releases: entries,
  }));
  w.writeRoot(dir);
  w.publish(path.join(dir, 'repo-1'));
};

// Plugin artifacts as the plugin documents describe them, under
// "plugins/artifacts/<engine build>/<artifact>/". Every repository of the scenario is
// signed by the same keys, so one root opens each; "repo-1" is the well-formed one,
// the others each break one rule of the catalog.
function pluginArtifacts(dir) {
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const module = Buffer.from('\x7fELF module bytes\n');
  const manifest = (id, version, { engineApi = { min_inclusive: '5.0.0', max_exclusive: '6.0.0' }, pad = 0 } = {}) =>
    Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'plugin-manifest', id, version, publisher: 'acme.tools',
      display_name: 'Tools', description: 'Test plugin.', category: 'tools', license: 'MIT',
      engine_api: engineApi, platforms: ['linux'], architectures: ['x86_64'],
      capabilities: [{ id: 'acme.tools', exclusive: false }],
      modules: [{ id: 'main', build_target: 'Main', hosts: ['runtime'] }],
    }) + ' '.repeat(pad));
  // Writes one artifact: its descriptor at `at.descriptor` (default: its own place),
  // naming its manifest and archive at `at.manifest` and `at.archive`.
  const artifact = (files, { id, version, build = 'qel-5.4.0-linux', art, at = {}, manifestVersion,
    engineApi, signArchive = true, archiveSize, pad = 0, manifestPad = 0 }) => {
    const base = `plugins/artifacts/${build}/${art}`;
    const places = { descriptor: `${base}/artifact.json`, manifest: `${base}/plugin.json`, archive: `${base}/payload.zip`, ...at };
    const m = manifest(id, manifestVersion ?? version, { engineApi, pad: manifestPad });
    const payload = Buffer.from(`payload of ${art}\n`);
    const archiveTarget = target(places.archive, payload);
    if (archiveSize !== undefined) archiveTarget.size = archiveSize;
    const descriptor = Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'plugin-artifact', plugin: id, version, package: `${id}-linux`,
      artifact: art, plugin_manifest: target(places.manifest, m),
      source_revision: '0123456789abcdef0123456789abcdef01234567', plugin_build: 'build-1',
      native: { engine_build: build, abi: 'linux-x86_64-libstdcxx', platform: 'linux', architecture: 'x86_64', configuration: 'shipping' },
      dependencies: [], modules: [{ id: 'main', path: 'bin/libmain.so' }], resources: [],
      archive: { format: 'zip', target: archiveTarget },
      inventory: [{ path: 'bin/libmain.so', size: module.length, sha256: sha256(module), mode: 493 }],
    }) + ' '.repeat(pad));
    files[places.descriptor] = descriptor;
    files[places.manifest] = m;
    if (signArchive) files[places.archive] = payload;
  };
  const good = () => {
    const files = {};
    artifact(files, { id: 'acme.tools.render', version: '1.2.0', art: 'render-1.2.0-linux' });
    artifact(files, { id: 'acme.tools.core', version: '1.0.0+build.7', art: 'core-1.0.0-linux' });
    // Listed by the catalog, not a candidate: it needs another Engine API.
    artifact(files, { id: 'acme.tools.future', version: '2.0.0', art: 'future-2.0.0-linux',
      engineApi: { min_inclusive: '6.0.0' } });
    artifact(files, { id: 'acme.tools.render', version: '1.3.0', build: 'qel-5.5.0-linux', art: 'render-1.3.0-linux' });
    // Not descriptors: never listed.
    files['plugins/artifacts/qel-5.4.0-linux/render-1.2.0-linux/readme.txt'] = Buffer.from('extra\n');
    files['plugins/artifacts/qel-5.4.0-linux/notes.json'] = Buffer.from('{}');
    return files;
  };
  const withOne = (options) => {
    const files = good();
    artifact(files, options);
    return files;
  };
  const w = new World({ consistent: true });
  w.writeRoot(dir);
  const repositories = {
    'repo-1': good(),
    'repo-empty': { 'top.txt': Buffer.from('no plugins\n') },
    // Each of these adds one artifact to the good ones.
    'repo-wrong-build': withOne({ id: 'acme.tools.moved', version: '1.0.0', art: 'moved-1.0.0', build: 'qel-5.3.0-linux',
      at: { descriptor: 'plugins/artifacts/qel-5.4.0-linux/moved-1.0.0/artifact.json' } }),
    'repo-wrong-artifact': withOne({ id: 'acme.tools.moved', version: '1.0.0', art: 'moved-1.0.0',
      at: { descriptor: 'plugins/artifacts/qel-5.4.0-linux/other-name/artifact.json' } }),
    'repo-flat': withOne({ id: 'acme.tools.moved', version: '1.0.0', art: 'moved-1.0.0',
      at: { descriptor: 'plugins/artifacts/qel-5.4.0-linux/artifact.json' } }),
    'repo-manifest-elsewhere': withOne({ id: 'acme.tools.moved', version: '1.0.0', art: 'moved-1.0.0',
      at: { manifest: 'plugins/manifests/moved.json' } }),
    'repo-build-metadata': withOne({ id: 'acme.tools.meta', version: '1.0.0+a', manifestVersion: '1.0.0+b', art: 'meta-1.0.0' }),
    'repo-unsigned-archive': withOne({ id: 'acme.tools.bare', version: '1.0.0', art: 'bare-1.0.0', signArchive: false }),
    'repo-archive-differs': withOne({ id: 'acme.tools.bare', version: '1.0.0', art: 'bare-1.0.0', archiveSize: 3 }),
  };
  // The catalog budget: four artifacts whose documents total exactly 64 MiB, and the
  // same with one byte more.
  const budget = (extra) => {
    const f = {};
    const sizes = [];
    for (let i = 0; i < 4; i++) {
      const probe = {};
      artifact(probe, { id: `acme.tools.big${i}`, version: '1.0.0', art: `big-${i}` });
      const base = `plugins/artifacts/qel-5.4.0-linux/big-${i}`;
      sizes.push(probe[`${base}/artifact.json`].length + probe[`${base}/plugin.json`].length);
    }
    const total = 64 * 1024 * 1024 + extra;
    const used = sizes.reduce((a, b) => a + b, 0);
    const each = Math.floor((total - used) / 4);
    for (let i = 0; i < 4; i++) {
      const pad = i === 3 ? total - used - 3 * each : each;
      artifact(f, { id: `acme.tools.big${i}`, version: '1.0.0', art: `big-${i}`, pad });
    }
    return f;
  };
  repositories['repo-budget'] = budget(0);
  repositories['repo-budget-over'] = budget(1);
  // One descriptor more than a listing may hold: refused before any is read.
  const many = (count) => {
    const f = {};
    for (let i = 0; i < count; i++) {
      artifact(f, { id: `acme.tools.p${i}`, version: '1.0.0', art: `p-${i}` });
    }
    return f;
  };
  repositories['repo-4097'] = many(4097);
  for (const [name, files] of Object.entries(repositories)) {
    w.files = files;
    w.publish(path.join(dir, name));
  }
  // Refused on its listing alone, so its target files are not needed.
  const unread = path.join(dir, 'repo-4097', 'targets');
  fs.rmSync(unread, { recursive: true, force: true });
  fs.mkdirSync(unread);
}
scenarios.plugins = pluginArtifacts;

// A ZIP archive of `entries` ([name, bytes, mode]) as the package store's installs
// extract it: DEFLATE, Unix regular-file modes, no directory entries, fixed times.
function zipArchive(entries) {
  const table = new Int32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c;
  });
  const crc32 = (bytes) => {
    let c = -1;
    for (const b of bytes) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  };
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, bytes, mode] of entries) {
    const nameBytes = Buffer.from(name);
    const packed = zlib.deflateRawSync(bytes);
    const crc = crc32(bytes);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0, 6);
    local.writeUInt16LE(8, 8);
    local.writeUInt16LE(0, 10);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(bytes.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x031e, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// The package store's repositories: plugin artifacts and a content package with real
// ZIP payloads. "repo-1" under "root.json" holds "core" (1.0.0) and "render" (1.2.0,
// depending on core's package and plugin) and the sample "com.example.store"; under the
// same root, "repo-changed" signs a different render descriptor at the same place;
// "repo-b" under its own root "root-b.json" signs the identical core artifact.
// The package store's plugin artifacts for the build "qel-5.4.0-linux": descriptor,
// manifest and a real ZIP payload of three files under "plugins/artifacts/<build>/<art>/".
function storeArtifact(files, spec) {
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const build = spec.build || 'qel-5.4.0-linux';
  const manifest = (id, version, dependencies) =>
    Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'plugin-manifest', id, version, publisher: 'acme.store',
      display_name: `Store ${id}`, description: 'Test plugin.', category: 'tools', license: 'MIT',
      engine_api: { min_inclusive: '5.0.0', max_exclusive: '6.0.0' }, platforms: ['linux'], architectures: ['x86_64'],
      dependencies, capabilities: [{ id, exclusive: false }],
      modules: [{ id: 'main', build_target: 'Main', hosts: ['runtime'] }],
    }));
  const artifact = (files, { id, version, art, packages = [], plugins = [], pluginBuild = 'build-1' }) => {
    const base = `plugins/artifacts/${build}/${art}`;
    const m = manifest(id, version, plugins);
    const contents = [
      ['bin/libmain.so', Buffer.from(`\x7fELF module of ${art}\n`), 0o755],
      ['share/readme.txt', Buffer.from(`readme of ${art}\n`), 0o644],
      ['share/data/table.bin', crypto.createHash('sha512').update(art).digest(), 0o644],
    ];
    const payload = zipArchive(contents);
    const descriptor = Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'plugin-artifact', plugin: id, version, package: `${id}-linux`,
      artifact: art, plugin_manifest: target(`${base}/plugin.json`, m),
      source_revision: '0123456789abcdef0123456789abcdef01234567', plugin_build: pluginBuild,
      native: { engine_build: build, abi: 'linux-x86_64-libstdcxx', platform: 'linux', architecture: 'x86_64', configuration: 'shipping' },
      dependencies: packages, modules: [{ id: 'main', path: 'bin/libmain.so' }], resources: [],
      archive: { format: 'zip', target: target(`${base}/payload.zip`, payload) },
      inventory: contents.map(([path, bytes, mode]) => ({ path, size: bytes.length, sha256: sha256(bytes), mode })),
    }));
    files[`${base}/artifact.json`] = descriptor;
    files[`${base}/plugin.json`] = m;
    files[`${base}/payload.zip`] = payload;
  };
  return artifact(files, spec);
}

// The store's plugins "acme.store.core" 1.0.0 and "acme.store.render" 1.2.0, which
// needs core's package and plugin.
const storeRange = { min_inclusive: '1.0.0', max_exclusive: '2.0.0' };
const storeCore = { id: 'acme.store.core', version: '1.0.0', art: 'core-1.0.0-linux' };
const storeRender = {
  id: 'acme.store.render', version: '1.2.0', art: 'render-1.2.0-linux',
  packages: [{ package: 'acme.store.core-linux', version: storeRange }],
  plugins: [{ plugin: 'acme.store.core', version: storeRange, mode: 'required' }],
};

function packageStore(dir) {
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const artifact = storeArtifact;
  const core = storeCore;
  const render = storeRender;
  const sample = (files) => {
    const base = 'content/sample/com.example.store/1.0.0';
    const contents = [
      ['qelProject', Buffer.from('Project {}\n'), 0o644],
      ['Content/scene.txt', Buffer.from('a scene\n'), 0o644],
    ];
    const payload = zipArchive(contents);
    files[`${base}/payload.zip`] = payload;
    files[`${base}/manifest.json`] = Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'content-package', type: 'sample', id: 'com.example.store', version: '1.0.0',
      name: 'Store sample', engine_api: { min_inclusive: '5.0.0', max_exclusive: '6.0.0' },
      required_components: ['runtime'],
      archive: { format: 'zip', target: target(`${base}/payload.zip`, payload) },
      inventory: contents.map(([path, bytes, mode]) => ({ path, size: bytes.length, sha256: sha256(bytes), mode })),
    }));
  };
  const w = new World({ consistent: true });
  w.writeRoot(dir);
  const good = {};
  artifact(good, core);
  artifact(good, render);
  sample(good);
  w.files = good;
  w.publish(path.join(dir, 'repo-1'));
  const changed = {};
  artifact(changed, core);
  artifact(changed, { ...render, pluginBuild: 'build-2' });
  w.files = changed;
  w.publish(path.join(dir, 'repo-changed'));
  const other = new World({ consistent: true });
  fs.writeFileSync(path.join(dir, 'root-b.json'), other.roots[0]);
  const coreOnly = {};
  artifact(coreOnly, core);
  other.files = coreOnly;
  other.publish(path.join(dir, 'repo-b'));
}
scenarios['package-store'] = packageStore;

// A content package "content/<type>/<id>/<version>/" with a real ZIP payload of
// `contents` ([path, bytes, mode]).
// `declared` gives inventory sizes that differ from the files' own (path -> size).
function contentPackage(files, { type, id, version, name, contents, required = ['runtime'], declared = {} }) {
  const target = (p, bytes) => ({ path: p, size: bytes.length, sha256: sha256(bytes) });
  const base = `content/${type}/${id}/${version}`;
  const payload = zipArchive(contents);
  files[`${base}/payload.zip`] = payload;
  files[`${base}/manifest.json`] = Buffer.from(JSON.stringify({
    schema_version: 1, kind: 'content-package', type, id, version, name,
    engine_api: { min_inclusive: '5.0.0', max_exclusive: '6.0.0' }, required_components: required,
    archive: { format: 'zip', target: target(`${base}/payload.zip`, payload) },
    inventory: contents.map(([p, bytes, mode]) => ({ path: p, size: declared[p] ?? bytes.length, sha256: sha256(bytes), mode })),
  }));
}

// Samples and templates to create projects from. "repo-1" under "root.json" holds the
// plugin-free sample "com.example.plain", the sample "com.example.plugged" whose
// project requires the plugin "acme.store.core" (signed beside it) and the template
// "com.example.editor" that needs the component "editor"; "repo-b" under its own root
// "root-b.json" signs the identical "com.example.plain".
function contentCreation(dir) {
  const project = (uuid, name, extra = '') => Buffer.from(
    `Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{"${uuid}"}\n` +
    `  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{"${name}"}\n${extra}}\n`);
  const plain = (files) => contentPackage(files, {
    type: 'sample', id: 'com.example.plain', version: '1.0.0', name: 'Plain sample',
    contents: [
      ['qelProject', project('6f1c0c52-4d0e-4a55-9b4c-3f6f3d7e9a01', 'Plain'), 0o644],
      ['Content/readme.txt', Buffer.from('a plain sample\n'), 0o644],
    ],
  });
  const requirements = Buffer.from(JSON.stringify({
    schema_version: 1, kind: 'plugin-requirements',
    plugins: [{ plugin: 'acme.store.core', version: { min_inclusive: '1.0.0', max_exclusive: '2.0.0' }, mode: 'required' }],
    required_capabilities: [], local_manifests: [],
  }, null, 2) + '\n');
  const good = {};
  plain(good);
  contentPackage(good, {
    type: 'sample', id: 'com.example.plugged', version: '1.0.0', name: 'Plugged sample',
    contents: [
      ['qelProject', project('0b7e5d2a-8c3f-4e61-a2d4-5c9b1e7f3a22', 'Plugged',
        '  string %PluginRequirements{"RuntimeConfigs/requirements.json"}\n'), 0o644],
      ['RuntimeConfigs/requirements.json', requirements, 0o644],
    ],
  });
  contentPackage(good, {
    type: 'template', id: 'com.example.editor', version: '1.0.0', name: 'Editor template', required: ['runtime', 'editor'],
    contents: [['qelProject', project('3d2a9f4e-1b6c-4c8d-9e7f-0a1b2c3d4e55', 'Editor'), 0o644]],
  });
  storeArtifact(good, { id: 'acme.store.core', version: '1.0.0', art: 'core-1.0.0-linux' });
  const w = new World({ consistent: true });
  w.writeRoot(dir);
  w.files = good;
  w.publish(path.join(dir, 'repo-1'));
  const other = new World({ consistent: true });
  fs.writeFileSync(path.join(dir, 'root-b.json'), other.roots[0]);
  other.files = {};
  plain(other.files);
  other.publish(path.join(dir, 'repo-b'));
}
scenarios['content-creation'] = contentCreation;

// Package preparation of a project that requires "acme.store.core" 1.x. Under
// "root.json": "repo-1" signs core 1.0.0; "repo-2", published later (higher metadata
// versions), signs core 1.0.0 and 1.1.0. Under its own root "root-many.json",
// "repo-many" signs 50 independent plugins "acme.store.m00" ... "acme.store.m49" 1.0.0.
function packagePreparation(dir) {
  const core = (version) => ({ id: 'acme.store.core', version, art: `core-${version}-linux` });
  const w = new World({ consistent: true });
  w.writeRoot(dir);
  w.files = {};
  storeArtifact(w.files, core('1.0.0'));
  w.publish(path.join(dir, 'repo-1'));
  w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
  w.files = {};
  storeArtifact(w.files, core('1.0.0'));
  storeArtifact(w.files, core('1.1.0'));
  w.publish(path.join(dir, 'repo-2'));
  const many = new World({ consistent: true });
  fs.writeFileSync(path.join(dir, 'root-many.json'), many.roots[0]);
  many.files = {};
  for (let i = 0; i < 50; i++) {
    const n = String(i).padStart(2, '0');
    storeArtifact(many.files, { id: `acme.store.m${n}`, version: '1.0.0', art: `m${n}-1.0.0-linux` });
  }
  many.publish(path.join(dir, 'repo-many'));
}
scenarios['package-preparation'] = packagePreparation;

// The package commands of the plugins and samples pages, for the build
// "qel-5.4.0-linux". Under "root.json", "repo-1" signs the store's plugins "core"
// 1.0.0 and "render" 1.2.0 and 1.2.0-beta (both needing core), "render" 1.3.0 for
// "qel-5.5.0-linux", "acme.store.meta" 1.0.0 with and without build metadata, the
// samples of "content-creation" (plain, plugged, the editor template) and, to order,
// the samples "a.b.c" 1.2.0, 1.10.0, 2.0.0, 2.0.0-rc.1 and 1.9.0 and "a.b.d" 0.1.0.
// "repo-changed", published later, signs render 1.2.0 as another plugin build.
// "repo-bad-name" signs a sample descriptor whose name holds no version.
function packageCommands(dir) {
  const project = (uuid, name, extra = '') => Buffer.from(
    `Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{"${uuid}"}\n` +
    `  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{"${name}"}\n${extra}}\n`);
  const requirements = Buffer.from(JSON.stringify({
    schema_version: 1, kind: 'plugin-requirements',
    plugins: [{ plugin: 'acme.store.core', version: { min_inclusive: '1.0.0', max_exclusive: '2.0.0' }, mode: 'required' }],
    required_capabilities: [], local_manifests: [],
  }, null, 2) + '\n');
  const files = (renderBuild) => {
    const f = {};
    storeArtifact(f, storeCore);
    storeArtifact(f, { ...storeRender, pluginBuild: renderBuild });
    storeArtifact(f, { ...storeRender, version: '1.2.0-beta', art: 'render-1.2.0-beta-linux' });
    storeArtifact(f, { ...storeRender, version: '1.3.0', art: 'render-1.3.0-linux', build: 'qel-5.5.0-linux' });
    storeArtifact(f, { id: 'acme.store.meta', version: '1.0.0+b', art: 'meta-b-linux' });
    storeArtifact(f, { id: 'acme.store.meta', version: '1.0.0', art: 'meta-linux' });
    storeArtifact(f, { id: 'acme.store.meta', version: '1.0.0+a', art: 'meta-a-linux' });
    contentPackage(f, {
      type: 'sample', id: 'com.example.plain', version: '1.0.0', name: 'Plain sample',
      contents: [
        ['qelProject', project('6f1c0c52-4d0e-4a55-9b4c-3f6f3d7e9a01', 'Plain'), 0o644],
        ['Content/readme.txt', Buffer.from('a plain sample\n'), 0o644],
      ],
    });
    contentPackage(f, {
      type: 'sample', id: 'com.example.plugged', version: '1.0.0', name: 'Plugged sample',
      contents: [
        ['qelProject', project('0b7e5d2a-8c3f-4e61-a2d4-5c9b1e7f3a22', 'Plugged',
          '  string %PluginRequirements{"RuntimeConfigs/requirements.json"}\n'), 0o644],
        ['RuntimeConfigs/requirements.json', requirements, 0o644],
      ],
    });
    contentPackage(f, {
      type: 'template', id: 'com.example.editor', version: '1.0.0', name: 'Editor template', required: ['runtime', 'editor'],
      contents: [['qelProject', project('3d2a9f4e-1b6c-4c8d-9e7f-0a1b2c3d4e55', 'Editor'), 0o644]],
    });
    const sorted = [['a.b.c', '1.2.0'], ['a.b.c', '1.10.0'], ['a.b.c', '2.0.0'], ['a.b.c', '2.0.0-rc.1'],
      ['a.b.c', '1.9.0'], ['a.b.d', '0.1.0']];
    sorted.forEach(([id, version], i) => contentPackage(f, {
      type: 'sample', id, version, name: `Sorted ${id} ${version}`,
      contents: [['qelProject', project(`7a1b2c3d-4e5f-4a6b-8c7d-${String(i).padStart(12, '0')}`, 'Sorted'), 0o644]],
    }));
    return f;
  };
  const w = new World({ consistent: true });
  w.writeRoot(dir);
  w.files = files('build-1');
  w.publish(path.join(dir, 'repo-1'));
  w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
  w.files = files('build-2');
  w.publish(path.join(dir, 'repo-changed'));
  w.versions = { timestamp: 3, snapshot: 3, targets: 3 };
  w.files = files('build-1');
  w.files['content/sample/com.example.broken/manifest.json'] = Buffer.from('{}');
  w.publish(path.join(dir, 'repo-bad-name'));
}
scenarios['package-commands'] = packageCommands;

// The content catalog's two caps, each repository under its own root
// ("root-<name>.json" beside "repo-<name>"), so that one test can open them in turn.
// "2048": exactly as many sample descriptors as a catalog may list, the ids
// "acme.sample.s0000" ... "acme.sample.s1023" at 1.0.0 and 1.1.0, with real payloads;
// "2049": one sample more, refused on its listing alone (its target files are not
// written). "budget": a real sample "a.b.a" 1.0.0, then a descriptor "a.b.b" 1.0.0
// whose signed length is the rest of the 64 MiB metadata budget exactly, so the
// budget admits it and only its own size cap refuses it; "budget-over": the same
// with one byte more, which the budget refuses. Neither large descriptor is ever
// read, so its file holds only two bytes.
function contentCatalogCaps(dir) {
  const budget = 64 * 1024 * 1024;
  const project = (n) => Buffer.from(
    `Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{"9c4d2e1f-5a6b-4c7d-8e9f-${String(n).padStart(12, '0')}"}\n` +
    '  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{"Capped"}\n}\n');
  const samples = (files, count) => {
    for (let i = 0; i < count; i++) {
      const id = `acme.sample.s${String(i >> 1).padStart(4, '0')}`;
      const version = i % 2 ? '1.1.0' : '1.0.0';
      contentPackage(files, { type: 'sample', id, version, name: `Capped sample ${i}`,
        contents: [['qelProject', project(i), 0o644]] });
    }
  };
  const publish = (name, files, { lengths = {}, listingOnly = false } = {}) => {
    const w = new World({ consistent: true });
    fs.writeFileSync(path.join(dir, `root-${name}.json`), w.roots[0]);
    w.files = files;
    w.targetLengths = lengths;
    const repo = path.join(dir, `repo-${name}`);
    w.publish(repo);
    if (listingOnly) {
      fs.rmSync(path.join(repo, 'targets'), { recursive: true, force: true });
      fs.mkdirSync(path.join(repo, 'targets'));
    }
  };
  const full = {};
  samples(full, 2048);
  publish('2048', full);
  const over = {};
  samples(over, 2049);
  publish('2049', over, { listingOnly: true });
  const charged = (extra) => {
    const files = {};
    contentPackage(files, { type: 'sample', id: 'a.b.a', version: '1.0.0', name: 'Small sample',
      contents: [['qelProject', project(9000), 0o644]] });
    const small = files['content/sample/a.b.a/1.0.0/manifest.json'].length;
    const large = 'content/sample/a.b.b/1.0.0/manifest.json';
    files[large] = Buffer.from('{}');
    files['content/sample/a.b.b/1.0.0/payload.zip'] = Buffer.from('unread\n');
    return { files, lengths: { [large]: budget - small + extra } };
  };
  const exact = charged(0);
  publish('budget', exact.files, { lengths: exact.lengths });
  const beyond = charged(1);
  publish('budget-over', beyond.files, { lengths: beyond.lengths });
}
scenarios['content-catalog-caps'] = contentCatalogCaps;

scenarios['oversized-timestamp'] = (dir) => {
  const w = new World();
  w.files = { 'top.txt': Buffer.from('x\n') };
  w.timestampExtra = { x_padding: 'p'.repeat(20000) };
  w.writeRoot(dir);
  w.publish(path.join(dir, 'repo-1'), { metadataOnly: true });
};

// Release archives for the archive cache: a large one, a second one, one at the top
// of the targets, an empty one, one served with other bytes of the signed size and one
// served shorter than signed.
function archiveScenario(dir) {
  const w = new World({ consistent: true });
  const random = (n) => crypto.randomBytes(n);
  w.files = {
    'archives/engine.zip': random(1500000),
    'archives/second.zip': random(200000),
    'top.zip': random(1000),
    'archives/empty.zip': Buffer.alloc(0),
    'archives/tampered.zip': random(300000),
    'archives/short.zip': random(5000),
  };
  w.writeRoot(dir);
  w.publish(path.join(dir, 'repo-1'), {
    tamper: { files: { 'archives/tampered.zip': random(300000), 'archives/short.zip': w.files['archives/short.zip'].subarray(0, 4000) } },
  });
}
scenarios.archives = archiveScenario;

// Installable engine releases: "qel-5.4.0-linux" with real ZIP archives of its three
// components ("runtime", "tools", "editor" needing "tools"), and beside it in the
// stable catalog releases that are or are not updates of it (newer patch and minor,
// the same version, an older one, another major, another configuration). "repo-2" is
// the same repository signed later, with the 5.4.0 release document re-signed as
// other bytes.
function engineReleases(dir) {
  const w = new World({ consistent: true });
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const build = (version, configuration = 'shipping') => ({
    schema_version: 1, kind: 'build', product: 'qel-engine', build_id: `qel-${version}-linux`, version,
    revision: '0123456789abcdef0123456789abcdef01234567', dirty: false, platform: 'linux',
    architecture: 'x86_64', configuration,
    compiler: { id: 'gcc', version: '12.2.0' },
    abi: { id: 'linux-x86_64-libstdcxx', cxx_standard: 23, standard_library: 'libstdc++', runtime: 'glibc 2.36' },
    features: [],
    entry_points: { editor: { path: 'qelEditor', component: 'editor' }, player: { path: 'qelPlayer', component: 'runtime' } },
  });
  const installed = build('5.4.0');
  const files = {
    runtime: [
      ['bin/qelBuildManifest.json', Buffer.from(JSON.stringify(installed, null, 2)), 420],
      ['bin/qelPlayer', Buffer.from('#!/bin/sh\necho player "$@"\n'), 493],
      ['version.txt', Buffer.from('5.4.0\n'), 420],
      ['Data/Base/base.pak', crypto.randomBytes(20000), 420],
    ],
    tools: [['Tools/pack.py', Buffer.from("print('pack')\n"), 420]],
    editor: [['bin/qelEditor', Buffer.from('#!/bin/sh\necho editor "$@"\n'), 493]],
  };
  const components = Object.entries(files).map(([id, list]) => {
    const name = `archives/${id}.zip`;
    w.files[name] = zipArchive(list);
    return {
      id, dependencies: id === 'editor' ? ['tools'] : [],
      archive: { format: 'zip', target: target(name, w.files[name]) },
      files: list.map(([p, bytes, mode]) => ({ path: p, size: bytes.length, sha256: sha256(bytes), mode })),
    };
  });
  const release = (b, tail = '\n') => Buffer.from(JSON.stringify({
    schema_version: 1, kind: 'release', product: 'qel-engine', release_id: b.build_id, channel: 'stable',
    build: b, binary_directory: 'bin', requirements: { os_baseline: 'Debian 12', system_dependencies: ['libvulkan1'] },
    default_components: ['editor'], components,
  }, null, 2) + tail);
  const builds = [installed, build('5.4.1'), build('5.5.0'), build('5.3.9'), build('6.0.0'), build('5.4.2', 'debug')];
  const publishAll = (repo, installedTail) => {
    const entries = [];
    for (const b of builds) {
      const id = b.configuration === 'shipping' ? b.build_id : `${b.build_id}-debug`;
      const bytes = release({ ...b, build_id: id }, b === installed ? installedTail : '\n');
      const name = `releases/${id}.json`;
      w.files[name] = bytes;
      entries.push({ release_id: id, version: b.version, platform: 'linux', architecture: 'x86_64',
        configuration: b.configuration, manifest: target(name, bytes) });
    }
    w.files['catalog/stable.json'] = Buffer.from(JSON.stringify({
      schema_version: 1, kind: 'catalog', product: 'qel-engine', channel: 'stable', releases: entries,
    }));
    w.publish(path.join(dir, repo));
  };
  w.writeRoot(dir);
  publishAll('repo-1', '\n');
  w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
  publishAll('repo-2', '\n\n');
}
scenarios['engine-releases'] = engineReleases;

// A Linux shipping build manifest of an engine release.
function engineBuild(version, { buildId = `qel-${version}-linux`, architecture = 'x86_64' } = {}) {
  return {
    schema_version: 1, kind: 'build', product: 'qel-engine', build_id: buildId, version,
    revision: '0123456789abcdef0123456789abcdef01234567', dirty: false, platform: 'linux',
    architecture, configuration: 'shipping',
    compiler: { id: 'gcc', version: '12.2.0' },
    abi: { id: 'linux-x86_64-libstdcxx', cxx_standard: 23, standard_library: 'libstdc++', runtime: 'glibc 2.36' },
    features: [],
    entry_points: { editor: { path: 'qelEditor', component: 'editor' }, player: { path: 'qelPlayer', component: 'runtime' } },
  };
}

// One engine release signed into `files`: real ZIP archives of the components
// "runtime", "tools" and "editor" (which needs "tools") under "archives/<release>/",
// the manifest "releases/<release>.json" with `profiles`, and the catalog entry that
// names it (returned). `extra` adds files to components (component -> [path, bytes,
// mode]). `large` ({component, path, size, staged}) makes that component's archive a
// stored one of `size` bytes written to the file `staged`, filled up by a file of
// random bytes at `path`; its target is left in `large.target` for the caller to sign
// by size and digest and to place once the repository is written.
function engineRelease(files, { releaseId, build, channel = 'stable', profiles = [], extra = {}, large = null }) {
  const target = (name, bytes) => ({ path: name, size: bytes.length, sha256: sha256(bytes) });
  const script = (text) => Buffer.from(`#!/bin/sh\necho ${text} "$@"\n`);
  const contents = {
    runtime: [
      ['bin/qelBuildManifest.json', Buffer.from(JSON.stringify(build, null, 2)), 420],
      ['bin/qelPlayer', script(`player ${build.version}`), 493],
      ['version.txt', Buffer.from(`${build.version}\n`), 420],
      ['Data/Base/base.pak', Buffer.from(`base data of ${releaseId}\n`), 420],
    ],
    tools: [['Tools/pack.py', Buffer.from("print('pack')\n"), 420]],
    editor: [['bin/qelEditor', script(`editor ${build.version}`), 493]],
  };
  const components = Object.entries(contents).map(([id, own]) => {
    const list = own.concat(extra[id] || []);
    const name = `archives/${releaseId}/${id}.zip`;
    const inventory = list.map(([p, bytes, mode]) => ({ path: p, size: bytes.length, sha256: sha256(bytes), mode }));
    let archive;
    if (large && large.component === id) {
      const length = large.size - storedZipOverhead(list, large.path);
      if (length < 0) throw new Error(`the archive of ${id} needs at least ${large.size - length} bytes`);
      const blobHash = writeStoredZip(large.staged, list, large.path, length);
      inventory.push({ path: large.path, size: length, sha256: blobHash, mode: 420 });
      archive = large.target = { path: name, size: large.size, sha256: sha256File(large.staged) };
    } else {
      files[name] = zipArchive(list);
      archive = target(name, files[name]);
    }
    return { id, dependencies: id === 'editor' ? ['tools'] : [], archive: { format: 'zip', target: archive },
      files: inventory };
  });
  const manifest = {
    schema_version: 1, kind: 'release', product: 'qel-engine', release_id: releaseId, channel, build,
    binary_directory: 'bin', requirements: { os_baseline: 'Debian 12', system_dependencies: [] },
    default_components: ['editor'], components,
  };
  if (profiles.length) manifest.profiles = profiles;
  const name = `releases/${releaseId}.json`;
  files[name] = Buffer.from(JSON.stringify(manifest, null, 2) + '\n');
  return { release_id: releaseId, version: build.version, platform: build.platform, architecture: build.architecture,
    configuration: build.configuration, manifest: target(name, files[name]) };
}

function catalogFile(files, channel, entries) {
  files[`catalog/${channel}.json`] = Buffer.from(JSON.stringify({
    schema_version: 1, kind: 'catalog', product: 'qel-engine', channel, releases: entries,
  }));
}

// Installation profiles of engine releases. "repo-1" under "root.json" signs, in the
// stable catalog: "qel-5.4.0-linux" with the profiles "minimal" (runtime only),
// "minimal-renamed" (the same under another name), "studio" (the editor, the plugin
// "acme.store.render" 1.2.0, which needs "acme.store.core", the sample
// "com.example.store" and the template "com.example.editor", which needs the editor;
// its name holds characters that JSON escapes) and "samples" (runtime and the
// sample); "qel-5.4.0-linux-broken", whose profile "editor-template" asks for the
// template without the editor; "qel-5.4.0-linux-arm", an aarch64 build with a
// "minimal" profile; and "qel-5.4.1-linux" without profiles. The preview catalog
// signs "qel-5.5.0-linux". "repo-2", signed later, signs render again as another
// artifact; "repo-3", later still, also signs the sample with another name.
function releaseProfiles(dir) {
  const w = new World({ consistent: true });
  const minimal = { id: 'minimal', name: 'Minimal', components: ['runtime'] };
  const sample = { type: 'sample', id: 'com.example.store', version: '1.0.0' };
  const template = { type: 'template', id: 'com.example.editor', version: '1.0.0' };
  const profiles = [
    minimal,
    { ...minimal, id: 'minimal-renamed', name: 'Minimal renamed' },
    { id: 'studio', name: 'Studio "Pro" \\ 5.4\t/\u00e9\u0001', components: ['editor'],
      plugins: [{ id: 'acme.store.render', version: '1.2.0' }], content: [sample, template] },
    { id: 'samples', name: 'Samples', components: ['runtime'], content: [sample] },
  ];
  const core = storeCore;
  const render = storeRender;
  const project = (name) => Buffer.from(
    'Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{"6f1c0c52-4d0e-4a55-9b4c-3f6f3d7e9a01"}\n' +
    `  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{"${name}"}\n}\n`);
  const publishAll = (repo, { renderBuild = 'build-1', sampleName = 'Store sample' } = {}) => {
    const files = {};
    storeArtifact(files, core);
    storeArtifact(files, { ...render, pluginBuild: renderBuild });
    contentPackage(files, { ...sample, name: sampleName,
      contents: [['qelProject', project('Store'), 0o644], ['Content/scene.txt', Buffer.from('a scene\n'), 0o644]] });
    contentPackage(files, { ...template, name: 'Editor template', required: ['runtime', 'editor'],
      contents: [['qelProject', project('Editor'), 0o644]] });
    catalogFile(files, 'stable', [
      engineRelease(files, { releaseId: 'qel-5.4.0-linux', build: engineBuild('5.4.0'), profiles }),
      engineRelease(files, { releaseId: 'qel-5.4.0-linux-broken', build: engineBuild('5.4.0'),
        profiles: [{ id: 'editor-template', name: 'Editor template', components: ['runtime'], content: [template] }] }),
      engineRelease(files, { releaseId: 'qel-5.4.0-linux-arm',
        build: engineBuild('5.4.0', { buildId: 'qel-5.4.0-linux-arm', architecture: 'aarch64' }), profiles: [minimal] }),
      engineRelease(files, { releaseId: 'qel-5.4.1-linux', build: engineBuild('5.4.1') }),
    ]);
    catalogFile(files, 'preview', [
      engineRelease(files, { releaseId: 'qel-5.5.0-linux', build: engineBuild('5.5.0'), channel: 'preview' }),
    ]);
    w.files = files;
    w.publish(path.join(dir, repo));
  };
  w.writeRoot(dir);
  publishAll('repo-1');
  w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
  publishAll('repo-2', { renderBuild: 'build-2' });
  w.versions = { timestamp: 3, snapshot: 3, targets: 3 };
  publishAll('repo-3', { renderBuild: 'build-2', sampleName: 'Store sample, revised' });
}
scenarios['release-profiles'] = releaseProfiles;

// Profiles whose content declares installed sizes near the largest exact byte count:
// "repo-1" signs "qel-5.4.0-linux" with the profiles "one" (the sample
// "com.example.half", whose project declares 2^52 bytes) and "both" (that sample and
// "com.example.other", which declares as much again: 2^53 together).
function profileSizes(dir) {
  const w = new World({ consistent: true });
  const half = 2 ** 52;
  const files = {};
  const samples = ['com.example.half', 'com.example.other'].map((id) => {
    const sample = { type: 'sample', id, version: '1.0.0' };
    contentPackage(files, { ...sample, name: id, declared: { qelProject: half },
      contents: [['qelProject', Buffer.from('Project {\n}\n'), 0o644]] });
    return sample;
  });
  catalogFile(files, 'stable', [engineRelease(files, {
    releaseId: 'qel-5.4.0-linux', build: engineBuild('5.4.0'),
    profiles: [
      { id: 'one', name: 'One', components: ['runtime'], content: [samples[0]] },
      { id: 'both', name: 'Both', components: ['runtime'], content: samples },
    ],
  })]);
  w.files = files;
  w.writeRoot(dir);
  w.publish(path.join(dir, 'repo-1'));
}
scenarios['profile-sizes'] = profileSizes;

// The releases of a maintained installation, "qel-1.4.2-linux" (1.4.2), beside the
// releases that are or are not its updates. "repo-1" signs in the stable catalog
// 1.4.3; 1.5.0 twice ("qel-1.5.0-linux" and "qel-1.5.0-linux-b"); 1.10.0; 2.0.0;
// 1.3.9; "qel-1.4.4-linux-abi" (another standard library); "qel-1.4.5-linux-lean"
// (without the "editor" entry point); "qel-1.6.0-linux-debug" (configuration debug)
// and "qel-1.7.0-linux-arm" (aarch64). Its preview catalog signs only 1.5.0 as
// "qel-1.5.0-linux-preview". "repo-2", signed later, signs "qel-1.4.2-linux" again
// as another document (with an installation profile).
function maintenanceReleases(dir) {
  const w = new World({ consistent: true });
  const publishAll = (repo, installedProfiles) => {
    const files = {};
    const build = (version, options) => engineBuild(version, options);
    const abi = build('1.4.4', { buildId: 'qel-1.4.4-linux-abi' });
    abi.abi = { ...abi.abi, standard_library: 'libc++' };
    const lean = build('1.4.5', { buildId: 'qel-1.4.5-linux-lean' });
    lean.entry_points = { player: lean.entry_points.player };
    const debug = build('1.6.0', { buildId: 'qel-1.6.0-linux-debug' });
    debug.configuration = 'debug';
    catalogFile(files, 'stable', [
      engineRelease(files, { releaseId: 'qel-1.4.2-linux', build: build('1.4.2'), profiles: installedProfiles }),
      engineRelease(files, { releaseId: 'qel-2.0.0-linux', build: build('2.0.0') }),
      engineRelease(files, { releaseId: 'qel-1.4.3-linux', build: build('1.4.3') }),
      engineRelease(files, { releaseId: 'qel-1.5.0-linux-b', build: build('1.5.0', { buildId: 'qel-1.5.0-linux-b' }) }),
      engineRelease(files, { releaseId: 'qel-1.10.0-linux', build: build('1.10.0') }),
      engineRelease(files, { releaseId: 'qel-1.5.0-linux', build: build('1.5.0') }),
      engineRelease(files, { releaseId: 'qel-1.3.9-linux', build: build('1.3.9') }),
      engineRelease(files, { releaseId: 'qel-1.4.4-linux-abi', build: abi }),
      engineRelease(files, { releaseId: 'qel-1.4.5-linux-lean', build: lean }),
      engineRelease(files, { releaseId: 'qel-1.6.0-linux-debug', build: debug }),
      engineRelease(files, { releaseId: 'qel-1.7.0-linux-arm',
        build: build('1.7.0', { buildId: 'qel-1.7.0-linux-arm', architecture: 'aarch64' }) }),
    ]);
    catalogFile(files, 'preview', [
      engineRelease(files, { releaseId: 'qel-1.5.0-linux-preview',
        build: build('1.5.0', { buildId: 'qel-1.5.0-linux-preview' }), channel: 'preview' }),
    ]);
    w.files = files;
    w.publish(path.join(dir, repo));
  };
  w.writeRoot(dir);
  publishAll('repo-1', []);
  w.versions = { timestamp: 2, snapshot: 2, targets: 2 };
  publishAll('repo-2', [{ id: 'minimal', name: 'Minimal', components: ['runtime'] }]);
}
scenarios['maintenance-releases'] = maintenanceReleases;

// The demo engine's project archive tool. "-instantiate-project DIR -out NEW" makes
// the new project folder NEW a copy of the package's project DIR that is the user's
// own: writable, with a fresh project ID and the folder's name as the project's name.
// It refuses a folder that already holds files, which it would otherwise overwrite.
const DEMO_ARCHIVE_TOOL = String.raw`#!/bin/sh
set -eu
usage() { echo "usage: qelArchiveTool -instantiate-project DIR -out NEW_FOLDER" >&2; exit 2; }
from= out=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    -instantiate-project) from=$2 ;;
    -out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$from" ] && [ -n "$out" ] || usage
[ -f "$from/qelProject" ] || { echo "no project manifest in $from" >&2; exit 1; }
if [ -e "$out" ] && [ -n "$(ls -A "$out")" ]; then
  echo "$out is not empty; choose a new project folder" >&2
  exit 1
fi
mkdir -p "$out"
cp -R "$from/." "$out/"
chmod -R u+w "$out"
# The name is a string of the manifest: its quotes and backslashes are escaped.
QEL_ID=$(cat /proc/sys/kernel/random/uuid) \
QEL_NAME=$(basename "$out" | sed 's/[\\"]/\\&/g') \
awk '{
  if (match($0, /%ID[ \t]*[{][^}]*[}]/))
    $0 = substr($0, 1, RSTART - 1) "%ID{\"" ENVIRON["QEL_ID"] "\"}" substr($0, RSTART + RLENGTH)
  if (match($0, /%Name[ \t]*[{][^}]*[}]/))
    $0 = substr($0, 1, RSTART - 1) "%Name{\"" ENVIRON["QEL_NAME"] "\"}" substr($0, RSTART + RLENGTH)
  print
}' "$from/qelProject" > "$out/qelProject"
echo "instantiated $from as $out"
`;

// A small signed repository to try the program with: "root.json" to provision and
// "repository" to open, signing in its stable catalog the release "qel-5.4.0-linux"
// for this machine's architecture with the profiles "starter" (the editor, the
// plugin "acme.store.core" and a sample project) and "minimal" (the runtime only).
// The release's build has the archive tool above, so that projects can be created
// from the sample. Given `mib`, its "runtime" archive is a stored one of that many
// MiB, large enough to watch its download. Its metadata stays valid for 30 days.
function demo(out, mib) {
  if (mib !== 0 && !(Number.isInteger(mib) && mib > 0)) throw new Error(`not a size in MiB: ${mib}`);
  fs.mkdirSync(out, { recursive: true });
  fs.rmSync(path.join(out, 'repository'), { recursive: true, force: true });
  signedRepository(out, (w) => {
    w.expires = { ...w.expires, timestamp: 30, snapshot: 30, targets: 30 };
    const architecture = process.arch === 'arm64' ? 'aarch64' : 'x86_64';
    storeArtifact(w.files, storeCore);
    const sample = { type: 'sample', id: 'com.example.starter', version: '1.0.0' };
    contentPackage(w.files, { ...sample, name: 'Starter sample', contents: [
      ['qelProject', Buffer.from('Project {\n  unsigned_int32 %FormatVersion{1}\n' +
        '  string %ID{"2b9f6c1e-3d4a-4f5b-8c7d-9e0a1b2c3d4e"}\n  unsigned_int32 %EngineVersion{5, 4, 0}\n' +
        '  string %Name{"Starter"}\n}\n'), 0o644],
      ['Content/readme.txt', Buffer.from('A sample project of the demo repository.\n'), 0o644],
    ] });
    const build = engineBuild('5.4.0', { architecture });
    build.entry_points['archive-tool'] = { path: 'qelArchiveTool', component: 'runtime' };
    // The demo engine takes the object leases of the plugins it uses, so the plugins
    // installed for it get lease files and maintenance can remove them once unused.
    build.features = ['package-object-leases'];
    const large = mib ? { component: 'runtime', path: 'Data/Base/large.bin', size: mib * 2 ** 20,
      staged: path.join(out, 'runtime.zip.tmp') } : null;
    catalogFile(w.files, 'stable', [engineRelease(w.files, {
      releaseId: 'qel-5.4.0-linux', build,
      extra: { runtime: [['bin/qelArchiveTool', Buffer.from(DEMO_ARCHIVE_TOOL), 0o755]] }, large,
      profiles: [
        { id: 'starter', name: 'Starter kit', components: ['editor'],
          plugins: [{ id: 'acme.store.core', version: '1.0.0' }], content: [sample] },
        { id: 'minimal', name: 'Runtime only', components: ['runtime'] },
      ],
    })]);
    if (!large) return {};
    signLarge(w, large.target.path, large.target.size, large.target.sha256);
    return { [large.target.path]: large.staged };
  }, { repo: 'repository' });
  console.log(`repository: ${path.join(out, 'repository')}`);
  console.log(`trusted root: ${path.join(out, 'root.json')}`);
}

// `dir`, made empty.
function freshDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Signs what `fill(w)` puts into the files of a new consistent world as the one
// repository `repo` ("repo-1" unless told otherwise) below `dir`, beside its
// "root.json". `fill` answers the targets it signed by size and digest alone
// (`signLarge`), each with the file that `place` (a move unless told otherwise) puts
// at its target path once the repository is written.
function signedRepository(dir, fill, { place = fs.renameSync, repo: repoName = 'repo-1', ...publishOptions } = {}) {
  const w = new World({ consistent: true });
  const large = fill(w) || {};
  w.writeRoot(dir);
  const repo = path.join(dir, repoName);
  w.publish(repo, publishOptions);
  for (const [name, file] of Object.entries(large)) {
    const target = path.join(repo, 'targets', w.targetPath(name));
    fs.rmSync(target);
    place(file, target);
  }
}

// A benchmark's scenario "<out>/<name>", made anew: "root.json" and "repo-1" signing
// what `fill(w, dir)` gives (see `signedRepository`).
function benchScenario(out, name, fill, options) {
  const dir = freshDir(path.join(out, name));
  signedRepository(dir, (w) => fill(w, dir), options);
}

// A target listed by its size and digest only; its bytes are not held in memory.
function signLarge(w, name, size, hash) {
  w.files[name] = Buffer.alloc(0);
  w.targetLengths[name] = size;
  w.targetHashes[name] = { sha256: hash };
}

// `count` small payloads spread over 50 engine builds, for timing large targets lists.
function payloadTargets(files, count) {
  for (let i = 0; i < count; i++) {
    files[`plugins/artifacts/build-${i % 50}/artifact-${i}/payload.zip`] = Buffer.from(`payload ${i}\n`);
  }
}

// Writes `length` random bytes to `fd` in pieces of 1 MiB, each handed to `seen` first.
function writeRandom(fd, length, seen) {
  const piece = Buffer.alloc(1 << 20);
  for (let at = 0; at < length; at += piece.length) {
    const part = piece.subarray(0, Math.min(piece.length, length - at));
    crypto.randomFillSync(part);
    seen(part);
    fs.writeSync(fd, part);
  }
}

function bench(out) {
  benchScenario(out, 'bench', (w) => {
    payloadTargets(w.files, 15000);
    const big = Buffer.alloc(256 * 1024 * 1024);
    for (let i = 0; i < big.length; i += 65536) crypto.randomFillSync(big, i, 65536);
    w.files['archives/big.zip'] = big;
  }, { metadataOnly: true });
}

// The package benchmark's repository "bench-packages/repo-1" under
// "bench-packages/root.json": 5,000 signed plugin artifacts with real ZIP payloads
// (the package store's layout). 4,096 of them, the most one catalog listing holds,
// are for the build "qel-5.4.0-linux": the independent plugins "acme.store.p0000" ...
// "acme.store.p2047" at 1.0.0 and 1.1.0; the other 904 are "acme.store.p0000" ...
// "acme.store.p0903" 1.2.0 for "qel-5.5.0-linux", which a listing of the first build
// passes over.
function benchPackages(out) {
  benchScenario(out, 'bench-packages', (w) => {
    const id = (n) => `acme.store.p${String(n).padStart(4, '0')}`;
    for (let n = 0; n < 2048; n++) {
      for (const version of ['1.0.0', '1.1.0']) {
        storeArtifact(w.files, { id: id(n), version, art: `p${String(n).padStart(4, '0')}-${version}-linux` });
      }
    }
    for (let n = 0; n < 904; n++) {
      storeArtifact(w.files, { id: id(n), version: '1.2.0', art: `p${String(n).padStart(4, '0')}-1.2.0-linux`,
        build: 'qel-5.5.0-linux' });
    }
  });
}

// The download runner benchmark's release: "bench-release/repo-1" under
// "bench-release/root.json" signs in its stable catalog "qel-5.4.0-linux", whose one
// component "runtime" is a stored (uncompressed) ZIP archive of `size` bytes (1 GiB
// by default) holding the build manifest, the Player and one file of random bytes,
// written in pieces so that it never sits in memory whole.
function benchRelease(out, size = 1 << 30) {
  benchScenario(out, 'bench-release', (w, dir) => releaseArchive(w, dir, size));
}

// The bytes of a stored ZIP archive of `entries` and `blobName` (see `writeStoredZip`)
// besides the blob's own.
function storedZipOverhead(entries, blobName) {
  return entries.reduce((sum, [n, bytes]) => sum + 30 + 46 + 2 * Buffer.byteLength(n) + bytes.length, 22) +
    30 + 46 + 2 * Buffer.byteLength(blobName);
}

// Writes to `file` a stored (uncompressed) ZIP archive of `entries` ([name, bytes,
// mode]) followed by `blobName`, a file of `length` random bytes written in pieces so
// that it never sits in memory whole; answers the blob's SHA-256.
function writeStoredZip(file, entries, blobName, length) {
  if (storedZipOverhead(entries, blobName) + length >= 2 ** 32) {
    throw new Error('the archive must stay below 4 GiB (no ZIP64)');
  }
  const small = entries.map(([n, bytes, mode]) => ({ name: Buffer.from(n), bytes, mode, crc: zlib.crc32(bytes) }));
  const blob = Buffer.from(blobName);
  const fd = fs.openSync(file, 'w');
  const header = (name, crc, bytes) => {
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(bytes, 18);
    local.writeUInt32LE(bytes, 22);
    local.writeUInt16LE(name.length, 26);
    return Buffer.concat([local, name]);
  };
  const central = (name, crc, bytes, offset, mode = 0o644) => {
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0);
    c.writeUInt16LE(0x031e, 4);
    c.writeUInt16LE(20, 6);
    c.writeUInt16LE(0x21, 14);
    c.writeUInt32LE(crc, 16);
    c.writeUInt32LE(bytes, 20);
    c.writeUInt32LE(bytes, 24);
    c.writeUInt16LE(name.length, 28);
    c.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    c.writeUInt32LE(offset, 42);
    return Buffer.concat([c, name]);
  };
  let blobAt = 0;
  for (const e of small) {
    e.offset = blobAt;
    const bytes = Buffer.concat([header(e.name, e.crc, e.bytes.length), e.bytes]);
    fs.writeSync(fd, bytes);
    blobAt += bytes.length;
  }
  // Room for the blob's local header, written once its CRC is known.
  fs.writeSync(fd, Buffer.alloc(30 + blob.length));
  const fileHash = crypto.createHash('sha256');
  let crc = 0;
  writeRandom(fd, length, (part) => {
    crc = zlib.crc32(part, crc);
    fileHash.update(part);
  });
  fs.writeSync(fd, header(blob, crc, length), 0, 30 + blob.length, blobAt);
  const directory = Buffer.concat([...small.map((e) => central(e.name, e.crc, e.bytes.length, e.offset, e.mode)),
    central(blob, crc, length, blobAt)]);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(small.length + 1, 8);
  end.writeUInt16LE(small.length + 1, 10);
  end.writeUInt32LE(directory.length, 12);
  const directoryAt = blobAt + 30 + blob.length + length;
  end.writeUInt32LE(directoryAt, 16);
  fs.writeSync(fd, Buffer.concat([directory, end]), 0, directory.length + 22, directoryAt);
  fs.closeSync(fd);
  return fileHash.digest('hex');
}

// Writes the release's archive into `dir` and signs it with its manifest and catalog
// into `w`; answers the archive's target with its staged file.
function releaseArchive(w, dir, size) {
  const build = engineBuild('5.4.0');
  build.entry_points = { player: build.entry_points.player };
  const small = [
    ['bin/qelBuildManifest.json', Buffer.from(JSON.stringify(build, null, 2)), 0o644],
    ['bin/qelPlayer', Buffer.from('#!/bin/sh\necho player "$@"\n'), 0o755],
  ];
  const blobName = 'Data/Base/blob.bin';
  const overhead = storedZipOverhead(small, blobName);
  if (size <= overhead) throw new Error(`an archive needs more than ${overhead} bytes`);
  const length = size - overhead;
  const staged = path.join(dir, 'archive.tmp');
  const blobHash = writeStoredZip(staged, small, blobName, length);

  const name = 'archives/qel-5.4.0-linux/runtime.zip';
  const archive = { path: name, size, sha256: sha256File(staged) };
  const manifest = {
    schema_version: 1, kind: 'release', product: 'qel-engine', release_id: 'qel-5.4.0-linux', channel: 'stable', build,
    binary_directory: 'bin', requirements: { os_baseline: 'Debian 12', system_dependencies: [] },
    default_components: ['runtime'],
    components: [{ id: 'runtime', dependencies: [], archive: { format: 'zip', target: archive },
      files: [
        ...small.map(([p, bytes, mode]) => ({ path: p, size: bytes.length, sha256: sha256(bytes), mode })),
        { path: blobName, size: length, sha256: blobHash, mode: 420 },
      ] }],
  };
  const release = 'releases/qel-5.4.0-linux.json';
  w.files[release] = Buffer.from(JSON.stringify(manifest, null, 2) + '\n');
  catalogFile(w.files, 'stable', [{ release_id: 'qel-5.4.0-linux', version: '5.4.0', platform: build.platform,
    architecture: build.architecture, configuration: build.configuration,
    manifest: { path: release, size: w.files[release].length, sha256: sha256(w.files[release]) } }]);
  signLarge(w, name, size, archive.sha256);
  return { [name]: staged };
}

// Repositories that differ only in their number of targets, for timing the open of
// a repository against its size: "open-1000", "open-4000" and "open-15000".
function benchOpen(out) {
  for (const count of [1000, 4000, 15000]) {
    benchScenario(out, `open-${count}`, (w) => payloadTargets(w.files, count), { metadataOnly: true });
  }
}

// The archive-cache benchmark's repository: one random archive of `size` bytes
// (1 GiB by default), written in pieces so that it never sits in memory whole.
function benchArchive(out, size = 1 << 30) {
  benchScenario(out, 'bench-archive', (w, dir) => {
    const name = 'archives/engine.zip';
    const hash = crypto.createHash('sha256');
    const staged = path.join(dir, 'archive.tmp');
    const fd = fs.openSync(staged, 'w');
    writeRandom(fd, size, (part) => hash.update(part));
    fs.closeSync(fd);
    signLarge(w, name, size, hash.digest('hex'));
    return { [name]: staged };
  });
}

// The release preview benchmark's repository: "qel-5.4.0-linux" with 20 installation
// profiles over 200 signed plugin artifacts for its build. Profile k names the nine
// plugins 10k+1 ... 10k+9 at 1.0.0, each of which needs the plugin 10k (its package
// and its plugin), so that each profile resolves ten of the 200 candidates.
function benchProfiles(out) {
  benchScenario(out, 'bench-profiles', (w) => {
    const name = (i) => `acme.store.p${String(i).padStart(3, '0')}`;
    const range = { min_inclusive: '1.0.0', max_exclusive: '2.0.0' };
    for (let i = 0; i < 200; i++) {
      const base = i - (i % 10);
      const needs = i === base ? {} : {
        packages: [{ package: `${name(base)}-linux`, version: range }],
        plugins: [{ plugin: name(base), version: range, mode: 'required' }],
      };
      storeArtifact(w.files, { id: name(i), version: '1.0.0', art: `${name(i)}-1.0.0-linux`, ...needs });
    }
    const profiles = Array.from({ length: 20 }, (_, k) => ({
      id: `profile-${k}`, name: `Profile ${k}`, components: ['runtime'],
      plugins: Array.from({ length: 9 }, (_, j) => ({ id: name(10 * k + j + 1), version: '1.0.0' })),
    }));
    catalogFile(w.files, 'stable', [
      engineRelease(w.files, { releaseId: 'qel-5.4.0-linux', build: engineBuild('5.4.0'), profiles }),
    ]);
  });
}

// The SHA-256 of a file read in pieces, so that it never sits in memory whole.
function sha256File(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const piece = Buffer.alloc(1 << 20);
  for (let n; (n = fs.readSync(fd, piece, 0, piece.length, null)) > 0;) hash.update(piece.subarray(0, n));
  fs.closeSync(fd);
  return hash.digest('hex');
}

// `from` linked at `to`, or copied there when they are on different file systems.
function linkOrCopy(from, to) {
  try {
    fs.linkSync(from, to);
  } catch (e) {
    if (e.code !== 'EXDEV') throw e;
    fs.copyFileSync(from, to);
  }
}

// A repository of files a test made itself (release archives written by Python's
// zipfile, documents naming them), each signed under its path below `files`. Files
// above 64 MiB (the benchmarks' releases) are hashed in pieces and linked into the
// repository (copied when they are on another file system) instead of read whole.
function signDirectory(out, files) {
  fs.mkdirSync(out, { recursive: true });
  signedRepository(out, (w) => {
    const large = {};
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        const name = path.relative(files, full).split(path.sep).join('/');
        if (entry.isDirectory()) {
          walk(full);
        } else if (fs.statSync(full).size > 64 << 20) {
          large[name] = full;
          signLarge(w, name, fs.statSync(full).size, sha256File(full));
        } else {
          w.files[name] = fs.readFileSync(full);
        }
      }
    };
    walk(files);
    return large;
  }, { place: linkOrCopy });
}

function main() {
  const [out, mode] = process.argv.slice(2);
  if (!out) {
    console.error('usage: make-repositories.js OUTDIR [bench | bench-open | bench-archive [BYTES] | bench-packages | ' +
      'bench-release [BYTES] | bench-profiles | demo [MIB] | sign FILES]');
    process.exit(2);
  }
  if (mode === 'bench') return bench(out);
  if (mode === 'bench-open') return benchOpen(out);
  if (mode === 'bench-packages') return benchPackages(out);
  if (mode === 'bench-release') return benchRelease(out, process.argv[4] ? Number(process.argv[4]) : undefined);
  if (mode === 'bench-archive') return benchArchive(out, process.argv[4] ? Number(process.argv[4]) : undefined);
  if (mode === 'bench-profiles') return benchProfiles(out);
  if (mode === 'sign') return signDirectory(out, process.argv[4]);
  if (mode === 'demo') return demo(out, process.argv[4] ? Number(process.argv[4]) : 0);
  for (const [name, build] of Object.entries(scenarios)) {
    build(freshDir(path.join(out, name)));
  }
}

main();
