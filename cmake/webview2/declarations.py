#!/usr/bin/env python3
"""Writes what mingw-w64 needs beside the WebView2 SDK's header, read from that header itself
(the only safe source of the interfaces' identifiers and method order):

  declarations.py WebView2.h uuids.h [stand_in_bases.h Interface...]

uuids.h declares every interface's identifier for __uuidof, and the runtime version the SDK
targets. stand_in_bases.h, for the tests'
stand-in web view, gives each named interface a class "Unimplemented<Interface>" whose methods
(those of the interfaces it extends included) all answer E_NOTIMPL, so that a stand-in
overrides only what the backend calls."""
import os
import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("([0-9a-fA-F-]{36})"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};', re.S)
METHOD = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?(\w+)\s+STDMETHODCALLTYPE\s+(\w+)\(\s*(.*?)\)\s*=\s*0;', re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def read_interfaces(header):
    interfaces = {}
    for match in INTERFACE.finditer(header):
        uuid, name, base, body = match.groups()
        methods = []
        for method in METHOD.finditer(body):
            result, method_name, parameters = method.groups()
            methods.append((result, method_name, ' '.join(COMMENT.sub('', parameters).split())))
        interfaces[name] = (uuid, base, methods)
    return interfaces


def uuid_declaration(name, uuid):
    parts = uuid.split('-')
    tail = parts[3] + parts[4]
    numbers = [f'0x{parts[0]}', f'0x{parts[1]}', f'0x{parts[2]}'] + [f'0x{tail[i:i + 2]}' for i in range(0, 16, 2)]
    return f'__CRT_UUID_DECL({name}, {", ".join(numbers)})'


def write(path, text):
    try:
        with open(path, encoding='utf-8') as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    with open(path, 'w', encoding='utf-8') as out:
        out.write(text)


def main():
    header_path, uuids_path = sys.argv[1], sys.argv[2]
    with open(header_path, encoding='utf-8', errors='replace') as source:
        interfaces = read_interfaces(source.read())
    if 'ICoreWebView2' not in interfaces:
        sys.exit(f'{header_path}: no ICoreWebView2 interface found')

    lines = ['// Written by cmake/webview2/declarations.py from the SDK header; do not edit.', '#pragma once', '',
             '#include "WebView2.h"', '']
    lines += [uuid_declaration(name, uuid) for name, (uuid, _, _) in sorted(interfaces.items())]
    # The runtime version the SDK was made for, which environment options report; it is kept in
    # the SDK's options header, whose implementation needs WRL.
    options_path = os.path.join(os.path.dirname(header_path), 'WebView2EnvironmentOptions.h')
    with open(options_path, encoding='utf-8', errors='replace') as options:
        version = re.search(r'#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION\s+L"([0-9.]+)"', options.read())
    if not version:
        sys.exit(f'{options_path}: no CORE_WEBVIEW_TARGET_PRODUCT_VERSION')
    lines += ['', f'#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L"{version.group(1)}"']
    write(uuids_path, '\n'.join(lines) + '\n')

    if len(sys.argv) > 3:
        lines = ['// Written by cmake/webview2/declarations.py from the SDK header; do not edit.', '#pragma once', '',
                 '#include "webview2_uuids.h"', '',
                 '#pragma GCC diagnostic push', '#pragma GCC diagnostic ignored "-Wunused-parameter"',
                 '#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"', '']
        for name in sys.argv[4:]:
            if name not in interfaces:
                sys.exit(f'{header_path}: no interface {name}')
            chain = []
            current = name
            while current in interfaces:
                chain.append(current)
                current = interfaces[current][1]
            lines.append(f'class Unimplemented{name} : public {name} {{')
            lines.append(' public:')
            lines.append(f'  using Implemented = {name};')
            lines.append('  // The interface and those it extends.')
            tests = ' || '.join(f'id == __uuidof({level})' for level in chain)
            lines.append(f'  static bool implements(REFIID id) {{ return {tests}; }}')
            for level in reversed(chain):
                for result, method, parameters in interfaces[level][2]:
                    body = '{ return E_NOTIMPL; }'
                    lines.append(f'  {result} STDMETHODCALLTYPE {method}({parameters}) override {body}')
            lines.append('};')
            lines.append('')
        lines.append('#pragma GCC diagnostic pop')
        write(sys.argv[3], '\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
