import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown once: the four steps of the work, and whether the user shares training data.
Popup {
    id: panel
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 560
    padding: 28
    background: Rectangle {
        color: Theme.panel
        radius: 8
        border.color: Theme.line
    }
    Overlay.modal: Rectangle { color: "#b0000000" }

    contentItem: ColumnLayout {
        spacing: 14
        Text {
            text: "Welcome to Quenra"
            color: Theme.text
            font.pixelSize: 22
            font.bold: true
        }
        Text {
            text: "Quenra removes sensor noise from RAW video and keeps it RAW, so your grade starts from a cleaner negative."
            color: Theme.dim
            font.pixelSize: Theme.body
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Repeater {
            model: [
                ["1", "Open a clip", "Drop a ProRes RAW movie or a DNG sequence on the window."],
                ["2", "Measure the noise", "Drag a rectangle over a flat, evenly lit area: a wall, the sky, a grey card."],
                ["3", "Compare", "Preview denoised, then drag the divider or press Space; press 1 for 100 %."],
                ["4", "Render", "Start (Ctrl+Enter) writes a denoised clip of the same kind; Esc cancels."]
            ]
            delegate: RowLayout {
                required property var modelData
                spacing: 12
                Layout.fillWidth: true
                Rectangle {
                    width: 26
                    height: 26
                    radius: 13
                    color: Theme.accent
                    Text {
                        anchors.centerIn: parent
                        text: modelData[0]
                        color: "#ffffff"
                        font.bold: true
                    }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text { text: modelData[1]; color: Theme.text; font.pixelSize: Theme.body; font.bold: true }
                    Text {
                        text: modelData[2]
                        color: Theme.dim
                        font.pixelSize: Theme.body
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.line }
        CheckBox {
            id: consent
            objectName: "consentCheck"
            checked: backend.trainingConsent
            text: "Share anonymous noise patches and crash logs"
            Layout.fillWidth: true
        }
        Text {
            text: "They help improve Quenra. Nothing is shared unless you tick this."
            color: Theme.faint
            font.pixelSize: Theme.small
        }
        Button {
            objectName: "onboardingDone"
            text: "Get started"
            highlighted: true
            Layout.alignment: Qt.AlignRight
            onClicked: {
                backend.trainingConsent = consent.checked
                backend.markOnboardingDone()
                panel.close()
            }
        }
    }
}
