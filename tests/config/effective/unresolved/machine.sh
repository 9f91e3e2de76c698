# Every way a browser is not found.
mkfile "$tag/Apps/Chrome/chrome.exe"
reg_default "HKCU\\Software\\$tag\\Empty" ""
