import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled parameter slider with its value, and a plain-words tooltip.
ColumnLayout {
    id: param
    property string label: ""
    property string tip: ""
    property real from: 0
    property real to: 1
    property real stepSize: 0.1
    property int decimals: 1
    property real value: 0
    property string suffix: ""
    signal moved(real value)
    spacing: 0
    Layout.fillWidth: true

    RowLayout {
        Layout.fillWidth: true
        Text {
            text: param.label
            color: Theme.text
            font.pixelSize: Theme.body
            Layout.fillWidth: true
        }
        Text {
            text: param.value.toFixed(param.decimals) + param.suffix
            color: Theme.accent
            font.pixelSize: Theme.body
            font.family: Theme.mono
        }
    }
    Slider {
        id: slider
        objectName: "slider_" + param.label
        Layout.fillWidth: true
        from: param.from
        to: param.to
        stepSize: param.stepSize
        value: param.value
        onMoved: param.moved(value)
        ToolTip.visible: hovered && param.tip !== ""
        ToolTip.delay: 600
        ToolTip.text: param.tip
    }
}
