 Tolvane demo disc 1 - Area 1: Communications and BBS utilities
様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様様

PKZ204G.EXE   202,574  02-01-93  PKZIP v2.04g, the archiver most boards use
LHA213.EXE     45,720  03-20-92  LHA v2.13 archiver, freeware
ARJ241A.EXE   227,261  10-03-93  ARJ v2.41a archiver, shareware
                                 |Needs DOS 3.0 or later
DSZ0920.ZIP   141,239  09-20-93  DSZ X/Y/Zmodem protocol driver
                                 |Registered copies support crash recovery
                                 |and Zmodem-90 extensions
TELIX322.ZIP  335,872  05-11-93  Telix v3.22 communications program
QMODEM50.ZIP 1048,576  07-15-93  Qmodem v5.0 terminal with scripting
SPFIRE30.ZIP 1398,101  12-01-94  Spitfire BBS v3.0, complete package
                                 |Includes the SysOp manual and sample
                                 |menus
TOLVN99A.ZIP  187,406  01-15-95  Tolvane v.99a - The Off-Line File Request
                                 |Door for Spitfire
FOSSIL5.ZIP    38,814  06-06-92  FOSSIL driver for serial ports
DESQV.TXT       7,342  04-04-94  Running doors under DESQview, tips
README.1ST       ,612  01-01-95  Read this before downloading
NODELIST.ARC  763,305  02-17-95  FidoNet nodelist, week 7
LINUX.TGZ   12582,912  02-20-95  A Unix-like system for the 386
                                 |Boot and root disk images included
SHEZ108.ZIP   309,918  08-30-94  SHEZ archive shell v10.8
ANSIART.ZIP    96,537  11-11-94  ANSI art collection for menus
RIPPAINT.ZIP  544,011  03-03-94  RIPpaint, draw RIP graphics screens
NEWUSER.ZIP    52,340  02-24-95  New user questionnaire door
BWAVE210.ZIP  410,766  02-25-95  Blue Wave offline mail door v2.10

 18 files listed
