pragma Singleton
import QtQuick

// Colours and sizes of the window: neutral greys, so nothing tints the judgement of the image,
// and the one orange accent for what is active.
QtObject {
    readonly property color window: "#1e1e1e"
    readonly property color panel: "#242424"
    readonly property color raised: "#2e2e2e"
    readonly property color viewer: "#161616"
    readonly property color line: "#363636"
    readonly property color text: "#d4d4d4"
    readonly property color dim: "#8c8c8c"
    readonly property color faint: "#5c5c5c"
    readonly property color accent: "#e87a20"
    readonly property color accentDim: "#7a4414"
    readonly property color good: "#6fbf73"
    readonly property color warn: "#e0b341"
    readonly property int small: 11
    readonly property int body: 13
    readonly property int title: 15
    readonly property string mono: "DejaVu Sans Mono"
}
