import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Moves the preview through the clip; the frame is read once the handle rests.
Rectangle {
    implicitHeight: 44
    color: Theme.panel
    Rectangle { width: parent.width; height: 1; color: Theme.line }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12
        Text {
            text: "FRAME"
            color: Theme.dim
            font.pixelSize: Theme.small
            font.bold: true
        }
        Slider {
            id: scrub
            objectName: "frameScrubber"
            Layout.fillWidth: true
            enabled: backend.frameCount > 1
            from: 0
            to: Math.max(1, backend.frameCount - 1)
            stepSize: 1
            snapMode: Slider.SnapAlways
            value: backend.previewFrameIndex
            onMoved: {
                backend.previewFrameIndex = Math.round(value)
                settle.restart()
            }
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Pick the frame to look at and to measure noise on"
        }
        Timer {
            id: settle
            interval: 150
            onTriggered: backend.loadPreview()
        }
        Text {
            text: (backend.frameCount > 0 ? backend.previewFrameIndex : "–") + " / " + Math.max(0, backend.frameCount - 1)
            color: Theme.text
            font.pixelSize: Theme.body
            font.family: Theme.mono
            Layout.minimumWidth: 90
            horizontalAlignment: Text.AlignRight
        }
    }
}
