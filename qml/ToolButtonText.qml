import QtQuick
import QtQuick.Controls

// A compact checkable text button for the view tools, lit in the accent when on.
Button {
    id: control
    property string tip: ""
    flat: true
    font.pixelSize: Theme.small
    padding: 6
    leftPadding: 10
    rightPadding: 10
    implicitHeight: 28
    focusPolicy: Qt.NoFocus
    contentItem: Text {
        text: control.text
        font: control.font
        color: !control.enabled ? Theme.faint : control.checked ? "#ffffff" : Theme.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 3
        color: control.checked ? Theme.accent : control.hovered ? Theme.raised : "transparent"
        border.color: control.checked ? Theme.accent : Theme.line
    }
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500
    ToolTip.text: tip
}
