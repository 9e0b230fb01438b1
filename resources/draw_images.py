#!/usr/bin/env python3
# Draws the application's pictures (resources/images/*.svg): flat shapes, sized in points.
# Run it from anywhere after changing a picture here; the SVG files are what the build copies.
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")
WHITE = "#f5f7fa"
GREY = "#7b828c"
BLUE = "#2f80ed"
GREEN = "#27ae60"
RED = "#eb5757"
AMBER = "#f2994a"

files = {}


def svg(name, w, h, body, defs=""):
    d = f"<defs>{defs}</defs>" if defs else ""
    files[name] = (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">'
        f"{d}{body}</svg>\n"
    )


# ---------------------------------------------------------------- phone skins
# The skins are stretched with 40-point caps: everything that must keep its shape lies in the
# caps; the middle (the screen) is flat so it can stretch.
def skin(name, portrait, body_top, body_bottom, rim):
    w, h = (120, 160) if portrait else (160, 120)
    # screen: flush with the caps along the long axis, a thin bezel along the short axis
    if portrait:
        sx, sy, sw, sh = 5, 40, w - 10, h - 80
        grad = 'x1="0" y1="0" x2="0" y2="1"'
    else:
        sx, sy, sw, sh = 40, 5, w - 80, h - 10
        grad = 'x1="0" y1="0" x2="1" y2="0"'
    defs = (
        f'<linearGradient id="b" {grad}><stop offset="0" stop-color="{body_top}"/>'
        f'<stop offset="1" stop-color="{body_bottom}"/></linearGradient>'
    )
    body = (
        f'<rect x="0.5" y="0.5" width="{w-1}" height="{h-1}" rx="30" fill="url(#b)" stroke="{rim}" stroke-width="1"/>'
        f'<rect x="2" y="2" width="{w-4}" height="{h-4}" rx="28.5" fill="none" stroke="#ffffff" stroke-opacity="0.10" stroke-width="1"/>'
        f'<rect x="{sx}" y="{sy}" width="{sw}" height="{sh}" fill="#0d0f12"/>'
    )
    svg(name, w, h, body, defs)


skin("bg_phone_up", True, "#3a3f47", "#23272d", "#15181c")
skin("bg_phone_left", False, "#3a3f47", "#23272d", "#15181c")
skin("bg_phone_up_yellow", True, "#ffc940", "#f0a500", "#b87a00")
skin("bg_phone_left_yellow", False, "#ffc940", "#f0a500", "#b87a00")


# ---------------------------------------------------------------- earpiece
def earpiece(name, w, h, rot):
    # a speaker slit with the front camera beside it, drawn upright and turned with the phone
    cx, cy = w / 2, h / 2
    g = (
        f'<g transform="rotate({rot} {cx} {cy})">'
        f'<rect x="{cx-22}" y="{cy-2.5}" width="44" height="5" rx="2.5" fill="#101215" stroke="#4a5059" stroke-width="0.8"/>'
        f'<circle cx="{cx+34}" cy="{cy}" r="3.6" fill="#101215" stroke="#4a5059" stroke-width="0.8"/>'
        f'<circle cx="{cx+34}" cy="{cy}" r="1.4" fill="#27476e"/>'
        "</g>"
    )
    svg(name, w, h, g)


earpiece("headphone", 100, 20, 0)
earpiece("headphone1", 20, 100, -90)
earpiece("headphone2", 100, 20, 180)
earpiece("headphone3", 20, 100, 90)


# ---------------------------------------------------------------- frame keys
def key(name, inner, rot=0, size=30):
    c = size / 2
    body = (
        f'<circle cx="{c}" cy="{c}" r="{c-1.5}" fill="#000000" fill-opacity="0.18"/>'
        f'<g transform="rotate({rot} {c} {c})" fill="none" stroke="#d9dde3" stroke-width="2" '
        f'stroke-linecap="round" stroke-linejoin="round">{inner}</g>'
    )
    svg(name, size, size, body)


MENU = '<path d="M9.5 10.5h11M9.5 15h11M9.5 19.5h11"/>'
HOME = '<circle cx="15" cy="15" r="6"/>'
BACK = '<path d="M19.5 9.5v11L10 15z"/>'
key("btn_menu", MENU)
key("btn_menu_left", MENU, -90)
key("btn_home", HOME)
key("btn_back", BACK)
key("btn_back_left", BACK, -90)
key("btn_back_down", BACK, 180)
key("btn_back_right", BACK, 90)

svg(
    "home_apple60",
    40,
    40,
    '<circle cx="20" cy="20" r="18" fill="#15181c" stroke="#5a616b" stroke-width="1.5"/>'
    '<rect x="14" y="14" width="12" height="12" rx="3" fill="none" stroke="#8a919b" stroke-width="1.4"/>',
)


# ---------------------------------------------------------------- tool-bar toggle
def toggle(name, right):
    path = "M8.5 6l4 4-4 4" if right else "M11.5 6l-4 4 4 4"
    svg(
        name,
        20,
        20,
        '<circle cx="10" cy="10" r="9" fill="#000000" fill-opacity="0.25" stroke="#8a919b" stroke-width="1"/>'
        f'<path d="{path}" fill="none" stroke="{WHITE}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>',
    )


toggle("close007", True)  # tool bar shown: a click folds it away to the right
toggle("close008", False)  # tool bar folded: a click brings it back

# ---------------------------------------------------------------- system logos
svg(
    "Android_24",
    24,
    24,
    '<g fill="#3ddc84">'
    '<path d="M4.5 17a7.5 7.5 0 0 1 15 0z"/>'
    '<path d="M7.2 9.4 5.6 6.8M16.8 9.4l1.6-2.6" stroke="#3ddc84" stroke-width="1.3" stroke-linecap="round"/>'
    "</g>"
    '<circle cx="9.3" cy="13.6" r="1" fill="#1b1e23"/><circle cx="14.7" cy="13.6" r="1" fill="#1b1e23"/>',
)
svg(
    "apple_24",
    24,
    24,
    '<path fill="#9aa1aa" d="M16.2 12.6c0-2.3 1.9-3.4 2-3.5-1.1-1.6-2.8-1.8-3.4-1.8-1.4-.1-2.8.9-3.5.9-.7 0-1.8-.8-3-.8-1.5 0-3 .9-3.8 2.3-1.6 2.8-.4 7 1.2 9.3.8 1.1 1.7 2.4 2.9 2.3 1.2 0 1.6-.7 3-.7s1.8.7 3 .7c1.3 0 2.1-1.1 2.8-2.3.9-1.3 1.3-2.6 1.3-2.6s-2.5-1-2.5-3.8zM13.9 5.8c.6-.8 1.1-1.8 1-2.9-.9 0-2.1.6-2.7 1.4-.6.7-1.1 1.8-1 2.8 1 .1 2.1-.5 2.7-1.3z"/>',
)

# ---------------------------------------------------------------- overlay pictures
svg(
    "loading",
    160,
    220,
    # drawn in the upper half, so that it stands above the status line when centred
    '<rect x="56" y="12" width="48" height="84" rx="8" fill="none" stroke="#c9ced6" stroke-width="3"/>'
    '<rect x="73" y="18" width="14" height="3" rx="1.5" fill="#c9ced6"/>'
    '<circle cx="80" cy="88" r="3" fill="none" stroke="#c9ced6" stroke-width="1.6"/>'
    f'<g fill="none" stroke="{BLUE}" stroke-width="3.2" stroke-linecap="round">'
    '<path d="M69 50a11 11 0 0 1 19-7.6"/><path d="M91 58a11 11 0 0 1-19 7.6"/></g>'
    f'<path d="M88.6 36.2v7.2h-7.2" fill="none" stroke="{BLUE}" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>'
    f'<path d="M71.4 71.8v-7.2h7.2" fill="none" stroke="{BLUE}" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>'
    f'<path d="M80 96v10" stroke="#c9ced6" stroke-width="3" stroke-linecap="round"/>',
)
svg(
    "CONNECT_ERROR_1",
    160,
    220,
    # drawn in the lower part, between the list of causes and the reconnect button
    '<rect x="62" y="134" width="36" height="62" rx="6" fill="none" stroke="#c9ced6" stroke-width="2.6"/>'
    '<rect x="75" y="139" width="10" height="2.4" rx="1.2" fill="#c9ced6"/>'
    f'<circle cx="96" cy="140" r="11" fill="{RED}"/>'
    '<path d="M96 134.5v6.5" stroke="#ffffff" stroke-width="2.6" stroke-linecap="round"/>'
    '<circle cx="96" cy="145" r="1.5" fill="#ffffff"/>'
    '<path d="M80 196v8M72 210l16-8" stroke="#c9ced6" stroke-width="2.4" stroke-linecap="round"/>',
)
svg(
    "connect_error_btn_blue",
    120,
    40,
    '<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#4a93f5"/>'
    '<stop offset="1" stop-color="#2a73dc"/></linearGradient></defs>'
    '<rect x="0.5" y="0.5" width="119" height="39" rx="7" fill="url(#g)" stroke="#1f5fbf" stroke-width="1"/>',
)


# ---------------------------------------------------------------- tool bar
def tool(name, inner, color, w=24, h=24, extra=""):
    svg(
        name,
        w,
        h,
        f'<g fill="none" stroke="{color}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">{inner}</g>{extra}',
    )


TOOLS = {
    "power": '<path d="M12 3.5v8"/><path d="M7.2 6.6a7.5 7.5 0 1 0 9.6 0"/>',
    "revolve": '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M18 3.5v4h-4"/>',
    "zoomin": '<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.3 15.3 20.5 20.5M8 10.5h5M10.5 8v5"/>',
    "zoomout": '<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.3 15.3 20.5 20.5M8 10.5h5"/>',
    "screenshot": '<path d="M3.5 8.5a2 2 0 0 1 2-2h2.5l1.6-2h4.8l1.6 2h2.5a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3.5"/>',
    "record": '<rect x="3" y="7" width="12.5" height="10" rx="2"/><path d="M15.5 10.5 21 7.5v9l-5.5-3"/>',
    "file": '<path d="M3.5 7a2 2 0 0 1 2-2h4l2 2.2h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>',
    "about": '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5.5"/><path d="M12 7.6v.1"/>',
    "install_apk": '<path d="M12 3.5v10M8 9.5l4 4 4-4"/><path d="M4.5 14.5v3a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2v-3"/>',
    "recordScript": '<path d="M6 3.5h9l3.5 3.5v13.5H6z"/><path d="M9 10h6M9 13.5h4"/><circle cx="15.5" cy="17" r="1.6"/>',
    "scriptList": '<path d="M9 6.5h11M9 12h11M9 17.5h11"/><path d="M4.5 6.5h.1M4.5 12h.1M4.5 17.5h.1"/>',
    "trasnFile": '<path d="M4 8.5h14M14.5 5l3.5 3.5-3.5 3.5"/><path d="M20 15.5H6M9.5 12 6 15.5 9.5 19"/>',
    "address_list": '<rect x="5" y="3.5" width="14" height="17" rx="2"/><circle cx="12" cy="10" r="2.6"/><path d="M8 17a4 4 0 0 1 8 0"/>',
    "setting": '<circle cx="12" cy="12" r="3"/><path d="M12 3.5v2.2M12 18.3v2.2M3.5 12h2.2M18.3 12h2.2M6 6l1.6 1.6M16.4 16.4 18 18M6 18l1.6-1.6M16.4 7.6 18 6"/>',
}
ACTIVE_NAMES = {
    "power": "ToolMenu_power",
    "revolve": "ToolMenu_revolve",
    "zoomin": "ToolMenu_zoomin",
    "zoomout": "ToolMenu_zoomout",
    "screenshot": "ToolMenu_screenshot",
    "record": "ToolMenu_record",
    "file": "ToolMenu_File",
    "about": "ToolMenu_about",
}
for key_, inner in TOOLS.items():
    if key_ in ACTIVE_NAMES:
        extra = ""
        if key_ == "record":
            extra = f'<circle cx="19.5" cy="4.5" r="2.6" fill="{RED}"/>'
        tool(ACTIVE_NAMES[key_], inner, WHITE, extra=extra)
    tool(f"ToolMenu_{key_}_gray", inner, GREY)

svg(
    "ToolMenu_bg",
    20,
    20,
    '<rect x="0" y="0" width="20" height="20" fill="#14171b"/>'
    '<rect x="0.5" y="0.5" width="19" height="19" fill="none" stroke="#5a616b" stroke-width="1"/>',
)
# The record button while recording: a light pill that carries the running time.
svg(
    "RightMenu_clearColor",
    34,
    24,
    f'<rect x="1" y="1" width="32" height="22" rx="11" fill="#ffffff" fill-opacity="0.92" stroke="{RED}" stroke-width="1.5"/>',
)

# ---------------------------------------------------------------- window buttons
# A dark ring keeps each light apart from the skin behind it, the yellow master skin included.
def light(name, fill, rim, glyph=""):
    svg(
        name,
        15,
        15,
        '<circle cx="7.5" cy="7.5" r="7.2" fill="#000000" fill-opacity="0.55"/>'
        + f'<circle cx="7.5" cy="7.5" r="6.0" fill="{fill}" stroke="{rim}" stroke-width="0.8"/>'
        + (f'<g fill="none" stroke="#4d0000" stroke-opacity="0.65" stroke-width="1.3" stroke-linecap="round">{glyph}</g>' if glyph else ""),
    )


light("window_close", "#ff5f57", "#e0443e")
light("window_close_hover", "#ff5f57", "#e0443e", '<path d="M5.2 5.2l4.6 4.6M9.8 5.2l-4.6 4.6"/>')
light("window_minimize", "#febc2e", "#dea123")
light("window_minimize_hover", "#febc2e", "#dea123", '<path d="M4.6 7.5h5.8"/>')
light("window_zoom", "#28c840", "#1aab29")
light(
    "window_zoom_hover",
    "#28c840",
    "#1aab29",
    '<path d="M5 8.6V5h3.6z M10 6.4V10H6.4z" fill="#0b4f12" fill-opacity="0.75" stroke="none"/>',
)
light("window_button_disabled", "#4a4f57", "#3a3e45")

# ---------------------------------------------------------------- main window
svg(
    "number_bg",
    24,
    24,
    f'<circle cx="12" cy="12" r="11" fill="{BLUE}"/><circle cx="12" cy="12" r="11" fill="none" stroke="#1f5fbf" stroke-width="1"/>',
)


def state_dot(name, color, inner):
    svg(
        name,
        20,
        20,
        f'<circle cx="10" cy="10" r="8.5" fill="{color}"/>'
        f'<g fill="none" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">{inner}</g>',
    )


state_dot("div_connected", GREEN, '<path d="M6 10.3l2.7 2.7L14 7.6"/>')
state_dot("div_ready", AMBER, '<path d="M10 5.8V10l2.6 1.8"/>')
state_dot("div_connecting", BLUE, '<path d="M6.4 10h.1M10 10h.1M13.6 10h.1" stroke-width="2.4"/>')
state_dot("div_defeat", RED, '<path d="M7 7l6 6M13 7l-6 6"/>')
svg(
    "div_USB",
    20,
    20,
    '<g fill="none" stroke="#4f5b6a" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">'
    '<path d="M10 2.5v13"/><path d="M7.8 5 10 2.5 12.2 5"/><path d="M10 12.5 6 9.5V7.5"/><path d="M10 10.5l4-2.5V6.5"/></g>'
    '<circle cx="10" cy="16.3" r="1.9" fill="#4f5b6a"/><rect x="4.9" y="5.5" width="2.2" height="2.2" fill="#4f5b6a"/>'
    '<circle cx="14" cy="5.6" r="1.2" fill="#4f5b6a"/>',
)
svg(
    "div_WIFI",
    20,
    20,
    '<g fill="none" stroke="#4f5b6a" stroke-width="1.7" stroke-linecap="round">'
    '<path d="M2.8 8a10.5 10.5 0 0 1 14.4 0"/><path d="M5.6 11a6.4 6.4 0 0 1 8.8 0"/><path d="M8.3 13.9a2.5 2.5 0 0 1 3.4 0"/></g>'
    '<circle cx="10" cy="16.3" r="1.3" fill="#4f5b6a"/>',
)


def green_button(name, top, bottom, rim):
    svg(
        name,
        80,
        28,
        f'<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="{top}"/>'
        f'<stop offset="1" stop-color="{bottom}"/></linearGradient></defs>'
        f'<rect x="0.5" y="0.5" width="79" height="27" rx="6" fill="url(#g)" stroke="{rim}" stroke-width="1"/>',
    )


green_button("btnNomal_green", "#3cc46e", "#25a757", "#1e8c48")
green_button("btnDown_green", "#22944d", "#1b7d40", "#156434")
green_button("btnEnable_green", "#b9dcc6", "#a7cfb6", "#98c1a8")

svg(
    "icon_USB",
    200,
    150,
    # a laptop with a phone on a cable ("plug a phone in"); kept short, as the main window writes
    # its hint just below the middle of the picture
    '<rect x="30" y="12" width="108" height="70" rx="6" fill="#eef2f7" stroke="#a9b3c1" stroke-width="3"/>'
    '<rect x="40" y="22" width="88" height="50" rx="2" fill="#ffffff"/>'
    '<path d="M18 88h132l-8 10H26z" fill="#d8dee7" stroke="#a9b3c1" stroke-width="3" stroke-linejoin="round"/>'
    '<path d="M138 60c16 0 20 6 20 16" fill="none" stroke="#a9b3c1" stroke-width="3" stroke-linecap="round"/>'
    f'<rect x="146" y="76" width="24" height="42" rx="5" fill="#ffffff" stroke="{BLUE}" stroke-width="3"/>'
    f'<rect x="154" y="80" width="8" height="2" rx="1" fill="{BLUE}"/>'
    f'<path d="M74 40h20M84 30v20" stroke="{BLUE}" stroke-width="4" stroke-linecap="round"/>',
)


def small(name, inner):
    svg(
        name,
        16,
        16,
        f'<g fill="none" stroke="#ffffff" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">{inner}</g>',
    )


small("btn_hide", '<path d="M4 10l4-4 4 4"/>')  # fold every tool bar away
small("btn_show", '<path d="M4 6l4 4 4-4"/>')  # bring them back

svg(
    "AppIcon",
    128,
    128,
    '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#4a93f5"/>'
    '<stop offset="1" stop-color="#1f5fbf"/></linearGradient></defs>'
    '<rect x="4" y="4" width="120" height="120" rx="28" fill="url(#g)"/>'
    '<rect x="42" y="22" width="44" height="84" rx="9" fill="#1b1e23" stroke="#ffffff" stroke-width="4"/>'
    '<rect x="48" y="32" width="32" height="60" rx="2" fill="#3ddc84"/>'
    '<rect x="58" y="26" width="12" height="2.5" rx="1.2" fill="#ffffff"/>',
)

os.makedirs(OUT, exist_ok=True)
for name, text in files.items():
    with open(os.path.join(OUT, name + ".svg"), "w") as f:
        f.write(text)
print(len(files), "pictures")
