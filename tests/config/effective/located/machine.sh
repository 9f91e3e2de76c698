# Two browsers: one below the system drive, one through an uninstaller's command line.
mkfile "$tag/Apps/Chrome/chrome.exe"
mkfile "$tag/Apps/Edge/edge.exe"
mkfile "$tag/Apps/Edge/uninstall.exe"
reg_default "HKLM\\SOFTWARE\\$tag\\Edge" "\"$(win_path "$tag/Apps/Edge/uninstall.exe")\" --uninstall"
