import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Clip in, clip out, and the processor the engine runs on.
Rectangle {
    id: bar
    signal openClipRequested()
    signal openFolderRequested()
    signal chooseOutputRequested()
    implicitHeight: 56
    color: Theme.panel

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.line
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10

        Image {
            source: "icon.png"
            sourceSize.width: 26
            sourceSize.height: 26
        }
        Text {
            text: "Quenra"
            color: Theme.text
            font.pixelSize: 17
            font.bold: true
            Layout.rightMargin: 12
        }

        Text { text: "CLIP"; color: Theme.dim; font.pixelSize: Theme.small; font.bold: true }
        TextField {
            id: inputField
            objectName: "inputField"
            Layout.fillWidth: true
            Layout.preferredWidth: 3
            readOnly: true
            text: backend.inputPath
            placeholderText: "Open a movie or a DNG sequence, or drop it on the window"
            font.pixelSize: Theme.body
            ToolTip.visible: hovered && text !== ""
            ToolTip.delay: 600
            ToolTip.text: text
        }
        Button {
            objectName: "openClipButton"
            text: "Open…"
            onClicked: bar.openClipRequested()
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Open a movie, or one DNG file to open its whole sequence (Ctrl+O)"
        }
        Button {
            text: "Folder…"
            onClicked: bar.openFolderRequested()
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Open a folder that holds a DNG sequence"
        }

        Item { Layout.preferredWidth: 8 }
        Text { text: "OUTPUT"; color: Theme.dim; font.pixelSize: Theme.small; font.bold: true }
        TextField {
            id: outputField
            objectName: "outputField"
            Layout.fillWidth: true
            Layout.preferredWidth: 3
            text: backend.outputPath
            placeholderText: "Where the denoised clip goes"
            font.pixelSize: Theme.body
            selectByMouse: true
            onEditingFinished: backend.outputPath = text
            ToolTip.visible: hovered && text !== ""
            ToolTip.delay: 600
            ToolTip.text: "A movie file, or a folder for a DNG sequence: " + text
        }
        Button {
            text: "Choose…"
            onClicked: bar.chooseOutputRequested()
        }

        Rectangle {
            Layout.leftMargin: 8
            implicitWidth: gpuText.implicitWidth + 20
            implicitHeight: 24
            radius: 12
            color: "transparent"
            border.color: backend.gpuName === "CPU only" ? Theme.line : Theme.good
            Text {
                id: gpuText
                objectName: "gpuLabel"
                anchors.centerIn: parent
                text: backend.gpuName
                color: backend.gpuName === "CPU only" ? Theme.dim : Theme.good
                font.pixelSize: Theme.small
            }
        }
    }
}
