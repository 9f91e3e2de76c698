# Filters the client manager refuses: the download subscription needs an extension list.
:
