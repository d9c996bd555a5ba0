#!/usr/bin/env python3
"""Fails when a link of the README or of docs/ leads nowhere: a file of the
tree that is not there, or a #fragment that names no heading of its file
(as GitHub makes anchors of headings). Moved sections leave such links.

  tools/check-docs.py [SOURCE_DIR]
"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.').resolve()
LINK = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')


def prose(path):
    """The lines of a Markdown file outside its fenced code blocks."""
    fenced = False
    for line in path.read_text(encoding='utf-8').splitlines():
        if line.startswith('```'):
            fenced = not fenced
        elif not fenced:
            yield line


def anchors(path):
    seen = {}
    for line in prose(path):
        heading = re.match(r'#{1,6} (.*)', line)
        if not heading:
            continue
        slug = re.sub(r'[^\w\- ]', '', heading[1].strip().lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else f'{slug}-{count}'


failures = 0
for document in [source / 'README.md', *sorted((source / 'docs').glob('*.md'))]:
    for line in prose(document):
        for target in LINK.findall(line):
            if re.match(r'[a-z]+:', target):  # https:, mailto:
                continue
            path, _, fragment = target.partition('#')
            linked = (document.parent / path).resolve() if path else document
            problem = None
            if not linked.exists():
                problem = 'no such file'
            elif fragment and fragment not in set(anchors(linked)):
                problem = f'no heading #{fragment} in {linked.relative_to(source)}'
            if problem:
                print(f'{document.relative_to(source)}: ({target}): {problem}')
                failures += 1
sys.exit(1 if failures else 0)
