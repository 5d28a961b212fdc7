#!/usr/bin/env python3
"""Writes the status menu's SVG artwork into resources/images/ and the resource
file resources/menu.qrc that compiles it in under ":/images/NAME"."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "resources", "images")
QRC = os.path.join(HERE, "..", "resources", "menu.qrc")


def svg(size, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 {size} {size}">\n{body}\n</svg>\n')


# The tray glyph: a rounded speech bubble holding three people-dots, the
# meeting; a green "live" dot marks a running meeting. The bubble is filled
# and rimmed with a contrasting colour (`back`), so that the glyph stays
# legible on a panel of either brightness when the panel's is guessed wrong.
BUBBLE = ('M4 3.5h14a2.5 2.5 0 0 1 2.5 2.5v8a2.5 2.5 0 0 1-2.5 2.5h-7.5l-4.5 3.5v-3.5h-2'
          'a2.5 2.5 0 0 1-2.5-2.5v-8a2.5 2.5 0 0 1 2.5-2.5z')


def status_glyph(ink, back, live=None):
    body = (f'<path d="{BUBBLE}" fill="{back}" stroke="{back}" stroke-width="3.6" '
            f'stroke-linejoin="round" opacity="0.92"/>\n'
            f'<path d="{BUBBLE}" fill="none" stroke="{ink}" stroke-width="1.8" stroke-linejoin="round"/>\n'
            f'<circle cx="7" cy="10" r="1.6" fill="{ink}"/>'
            f'<circle cx="11" cy="10" r="1.6" fill="{ink}"/>'
            f'<circle cx="15" cy="10" r="1.6" fill="{ink}"/>')
    if live:
        body += (f'\n<circle cx="18" cy="4.5" r="4" fill="{live}" stroke="{back}" stroke-width="1.2"/>')
    return svg(22, body)


ART = {
    "statusItem_notInMeeting": status_glyph("#2b2b2e", "#ffffff"),
    "statusItem_inMeeting": status_glyph("#2b2b2e", "#ffffff", live="#2fb45a"),
    "statusItem_darkMode": status_glyph("#f4f4f6", "#1d1d20"),
    # Uploads running: two chasing arrows.
    "sync": svg(16, '<g fill="none" stroke="#2f7fe0" stroke-width="1.7" stroke-linecap="round">'
                    '<path d="M13 6.5A5.2 5.2 0 0 0 3.6 5"/><path d="M3 9.5A5.2 5.2 0 0 0 12.4 11"/></g>'
                    '<path d="M2.2 2.6v3.8h3.8z" fill="#2f7fe0"/><path d="M13.8 13.4V9.6H10z" fill="#2f7fe0"/>'),
    # Nothing to upload: a check in a circle.
    "uptodate": svg(16, '<circle cx="8" cy="8" r="6.6" fill="#2fb45a"/>'
                        '<path d="M4.8 8.2l2.2 2.2 4.2-4.6" fill="none" stroke="#ffffff" stroke-width="1.8" '
                        'stroke-linecap="round" stroke-linejoin="round"/>'),
    # The end-meeting question: a stop sign.
    "xx": svg(64, '<path d="M21 4h22l17 17v22L43 60H21L4 43V21z" fill="#d93b30" stroke="#ffffff" stroke-width="3"/>'
                  '<rect x="17" y="29" width="30" height="6" rx="3" fill="#ffffff"/>'),
    # The meeting-tool mark of "Notifications" and "End Meeting": a small ring.
    "xxx": svg(16, '<circle cx="8" cy="8" r="5" fill="none" stroke="#8a8a90" stroke-width="1.8"/>'
                   '<circle cx="8" cy="8" r="2" fill="#8a8a90"/>'),
}


def document(paper, edge, fold, glyph):
    return svg(32, f'<path d="M7 2.5h12.5l6 6V28a1.5 1.5 0 0 1-1.5 1.5H7A1.5 1.5 0 0 1 5.5 28V4A1.5 1.5 0 0 1 7 2.5z" '
                   f'fill="{paper}" stroke="{edge}" stroke-width="1.2" stroke-linejoin="round"/>'
                   f'<path d="M19.5 2.5v4.5a1.5 1.5 0 0 0 1.5 1.5h4.5" fill="{fold}" stroke="{edge}" '
                   f'stroke-width="1.2" stroke-linejoin="round"/>\n{glyph}')


def lines(color, rows=(13, 17, 21, 25)):
    return "".join(f'<rect x="9" y="{y}" width="{13 if i % 2 == 0 else 10}" height="2" rx="1" fill="{color}"/>'
                   for i, y in enumerate(rows))


GLYPHS = {
    "NumbersFile": '<rect x="9" y="19" width="3" height="7" rx="0.8" fill="#2fb45a"/>'
                   '<rect x="14" y="14" width="3" height="12" rx="0.8" fill="#2fb45a"/>'
                   '<rect x="19" y="17" width="3" height="9" rx="0.8" fill="#2fb45a"/>',
    "ExcellFile": '<rect x="9" y="13" width="14" height="13" rx="1.5" fill="#1f8a4c"/>'
                  '<path d="M9 17.5h14M9 21.5h14M14 13v13" stroke="#ffffff" stroke-width="1.1"/>',
    "WordFile": '<rect x="9" y="12" width="14" height="3" rx="1" fill="#2b64c8"/>' + lines("#2b64c8", (17, 21, 25)),
    "PowerpointFile": '<circle cx="16" cy="19.5" r="6" fill="#e0662b"/>'
                      '<path d="M16 19.5V13.5A6 6 0 0 1 22 19.5z" fill="#f5b08c"/>',
    "KeynoteFile": '<rect x="9" y="13" width="14" height="9" rx="1.2" fill="#2f7fe0"/>'
                   '<path d="M16 22v4M12.5 26.5h7" stroke="#2f7fe0" stroke-width="1.6" stroke-linecap="round"/>',
    "PagesFile": '<path d="M10 25l1-4 9-9 3 3-9 9z" fill="#f0a020"/><path d="M10 25l1-4 3 3z" fill="#8a5a10"/>',
    "PdfFile": '<rect x="8" y="14" width="16" height="7" rx="1.5" fill="#d93b30"/>'
               '<path d="M10.5 16v3M10.5 16h1.6a0.9 0.9 0 0 1 0 1.8h-1.6M14.5 16v3h1a1.5 1.5 0 0 0 0-3z'
               'M19.5 16v3M19.5 16h2M19.5 17.5h1.5" fill="none" stroke="#ffffff" stroke-width="0.9"/>'
               + lines("#d93b30", (24,)),
    "MovieFile": '<rect x="9" y="13" width="14" height="12" rx="2" fill="#7a4fd0"/>'
                 '<path d="M14 16v6l5-3z" fill="#ffffff"/>',
    "AudioFile": '<path d="M14 24.5V15l8-2v9.5" fill="none" stroke="#d9407a" stroke-width="1.8" stroke-linejoin="round"/>'
                 '<circle cx="12.2" cy="24.5" r="2.2" fill="#d9407a"/><circle cx="20.2" cy="22.5" r="2.2" fill="#d9407a"/>',
    "GenericFile": None,
}


def link(paper, edge):
    return svg(32, f'<circle cx="16" cy="16" r="13" fill="{paper}" stroke="{edge}" stroke-width="1.2"/>'
                   '<g fill="none" stroke="#2f7fe0" stroke-width="2.4" stroke-linecap="round">'
                   '<path d="M14.5 17.5l3-3"/>'
                   '<path d="M13 13.5l1.8-1.8a3.2 3.2 0 0 1 4.5 4.5l-1.8 1.8"/>'
                   '<path d="M19 18.5l-1.8 1.8a3.2 3.2 0 0 1-4.5-4.5l1.8-1.8"/></g>')


THEMES = {
    "OnLight": dict(paper="#ffffff", edge="#9a9aa2", fold="#e8e8ec", ink="#8a8a92"),
    "OnDark": dict(paper="#3a3a40", edge="#c8c8d0", fold="#55555c", ink="#b8b8c0"),
}

for theme, colors in THEMES.items():
    for name, glyph in GLYPHS.items():
        ART[name + theme] = document(colors["paper"], colors["edge"], colors["fold"],
                                     glyph if glyph else lines(colors["ink"]))
    ART["Url" + theme] = link(colors["paper"], colors["edge"])

os.makedirs(OUT, exist_ok=True)
for name, text in sorted(ART.items()):
    with open(os.path.join(OUT, name + ".svg"), "w") as f:
        f.write(text)
with open(QRC, "w") as f:
    f.write('<!DOCTYPE RCC>\n<RCC version="1.0">\n<qresource prefix="/images">\n')
    for name in sorted(ART):
        f.write(f'  <file alias="{name}">images/{name}.svg</file>\n')
    f.write('</qresource>\n</RCC>\n')
print(f"wrote {len(ART)} images")
