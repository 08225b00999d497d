// @ts-check
import js from '@eslint/js';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';
import fs from 'node:fs';
import path from 'node:path';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const src = path.join(import.meta.dirname, 'src');

// The page's layers and what each may import besides itself (src/README.md). Every other folder of
// src/ is a feature: it may import the layers below it and nothing of another feature.
const LAYERS = {
  base: [],
  ipc: ['base'],
  i18n: ['base'],
  common: ['base', 'ipc', 'i18n'],
};
const FEATURE_MAY_USE = ['base', 'ipc', 'i18n', 'common'];
const features = fs
  .readdirSync(src, { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && !(entry.name in LAYERS) && entry.name !== 'app')
  .map((entry) => entry.name);

const within = (folders) => folders.map((folder) => `./${folder}`);
const zones = [
  ...Object.entries(LAYERS).map(([layer, below]) => ({
    target: `./src/${layer}`,
    from: './src',
    except: within([layer, ...below]),
    message: `${layer}/ may use only ${below.length ? below.map((b) => `${b}/`).join(', ') : 'nothing else of the page'}.`,
  })),
  ...features.map((feature) => ({
    target: `./src/${feature}`,
    from: './src',
    except: within([feature, ...FEATURE_MAY_USE]),
    message:
      'A feature uses only itself, common/, ipc/, i18n/ and base/. A part of another feature reaches its pages through a slot that app/ fills.',
  })),
  { target: './src/app', from: './src/main.tsx', message: 'app/ is the top layer: only the entry point uses it.' },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'import-x': importX, 'react-hooks': reactHooks },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.json'] })],
    },
    rules: {
      'import-x/no-restricted-paths': ['error', { basePath: import.meta.dirname, zones }],
      // An import the resolver cannot follow would escape the rule above, so relative ones must resolve.
      'import-x/no-unresolved': ['error', { ignore: ['^[^.]'] }],
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // A leading "_" names what is left out on purpose, as the compiler's own checks allow.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
    },
  },
);
