# The download manager's settings: more sites to leave alone, and only edge to watch.
mkfile "$tag/Apps/Chrome/chrome.exe"
mkfile "$tag/Apps/Edge/edge.exe"
reg_default "HKLM\\SOFTWARE\\$tag\\Edge" "$(win_path "$tag/Apps/Edge")"
settings "$tag/Korvel" '*.zivedi.test||bad||*.example.com' 'edge||'
