NODELIST.ARC
Tolvane demo disc 1 (Communications and BBS utilities), area 2.
A placeholder for "FidoNet nodelist, week 7":
the listing names this file, and a fill pass copies it
into the filled directory.
