// Writes the bundle's manifest.json and the registry's server.json from the
// templates beside this file, for scripts/package.sh. The templates hold
// everything that does not change from one release to the next; this fills
// in the version, the default base URL, and the packages with their download
// addresses and digests. The registry entry's environment variables are taken
// from the manifest, so the two can never describe different settings.
//
//   node generate.mjs manifest VERSION DEFAULT_BASE
//   node generate.mjs server-name
//   node generate.mjs server-json MANIFEST BUNDLE_FILE BUNDLE_URL IMAGE_REF
//   node generate.mjs npm-package VERSION [PLATFORM]
//
// npm-package writes the package.json of the npm package that `npx -y
// @quorvel/lorwick-mcp` installs, or with PLATFORM (linux-x64, win32-x64)
// that of the platform package that holds the program for it.
//
// server-json reads the manifest that went into the bundle, so the entry
// describes the bundle as it was packed.
//
// Each prints its result on standard output.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const here = new URL('.', import.meta.url);
const readJSON = (name) => JSON.parse(readFileSync(new URL(name, here), 'utf8'));

function manifest(version, defaultBase) {
  const m = readJSON('manifest.json');
  m.version = version;
  m.user_config.base_url.default = defaultBase;
  return m;
}

// The program's environment variables as the registry describes them: one
// per entry of the manifest's mcp_config.env, each with the matching
// user_config option's text, secrecy and default.
function environmentVariables(m) {
  return Object.entries(m.server.mcp_config.env).map(([name, value]) => {
    const key = /^\$\{user_config\.([A-Za-z0-9_]+)\}$/.exec(value)?.[1];
    const option = key && m.user_config[key];
    if (!option) throw new Error(`${name} is not set from a user_config option in manifest.json`);
    const v = {
      name,
      description: option.description,
      isRequired: option.required === true,
      isSecret: option.sensitive === true,
      format: ['number', 'boolean'].includes(option.type) ? option.type : 'string',
    };
    // An empty default means "not set", which the registry says by leaving
    // the default out.
    if (option.default !== undefined && String(option.default) !== '') v.default = String(option.default);
    return v;
  });
}

// The npm packages: one per platform with the program, marked with `os` and
// `cpu` so that npm installs only the one that fits, and the package people
// name, which depends on all of them as optional and puts the program in
// place of its command when it is installed (npm/install.js).
const npmName = '@quorvel/lorwick-mcp';
const npmPlatforms = {
  'linux-x64': { os: 'linux', cpu: 'x64', program: 'lorwick-mcp' },
  'win32-x64': { os: 'win32', cpu: 'x64', program: 'lorwick-mcp.exe' },
};

function npmPackage(version, platform) {
  const s = readJSON('server.json');
  const common = {
    version,
    description: s.description,
    homepage: s.websiteUrl,
    license: 'UNLICENSED',
  };
  if (platform) {
    const p = npmPlatforms[platform];
    if (!p) throw new Error(`no such platform: ${platform}`);
    return {
      name: `${npmName}-${platform}`,
      ...common,
      description: `The lorwick-mcp program for ${platform}, installed by ${npmName}`,
      os: [p.os],
      cpu: [p.cpu],
      files: [`bin/${p.program}`, 'README.md'],
      preferUnplugged: true,
    };
  }
  return {
    name: npmName,
    ...common,
    // The registry ties the package to its entry by this name.
    mcpName: s.name,
    bin: { 'lorwick-mcp': 'bin/lorwick-mcp' },
    files: ['bin/lorwick-mcp', 'lib.js', 'install.js', 'README.md'],
    scripts: { postinstall: 'node install.js' },
    optionalDependencies: Object.fromEntries(Object.keys(npmPlatforms).map((p) => [`${npmName}-${p}`, version])),
  };
}

function serverJSON(manifestFile, bundleFile, bundleURL, imageRef) {
  const s = readJSON('server.json');
  const m = JSON.parse(readFileSync(manifestFile, 'utf8'));
  const version = m.version;
  const env = environmentVariables(m);
  s.version = version;
  s.packages = [
    {
      registryType: 'mcpb',
      identifier: bundleURL,
      version,
      fileSha256: createHash('sha256').update(readFileSync(bundleFile)).digest('hex'),
      transport: { type: 'stdio' },
      environmentVariables: env,
    },
    {
      registryType: 'npm',
      identifier: npmName,
      version,
      runtimeHint: 'npx',
      transport: { type: 'stdio' },
      environmentVariables: env,
    },
    {
      registryType: 'oci',
      identifier: imageRef,
      version,
      runtimeHint: 'docker',
      transport: { type: 'stdio' },
      environmentVariables: env,
    },
  ];
  return s;
}

const [command, ...args] = process.argv.slice(2);
const usage = () => {
  console.error(
    'usage: generate.mjs manifest VERSION DEFAULT_BASE | server-name | server-json MANIFEST BUNDLE_FILE BUNDLE_URL IMAGE_REF | npm-package VERSION [PLATFORM]',
  );
  process.exit(2);
};
if (command === 'manifest' && args.length === 2) {
  console.log(JSON.stringify(manifest(...args), null, 2));
} else if (command === 'server-name' && args.length === 0) {
  console.log(readJSON('server.json').name);
} else if (command === 'server-json' && args.length === 4) {
  console.log(JSON.stringify(serverJSON(...args), null, 2));
} else if (command === 'npm-package' && (args.length === 1 || args.length === 2)) {
  console.log(JSON.stringify(npmPackage(...args), null, 2));
} else {
  usage();
}
