@echo off
rem made-up fixture: the first search below is adapted, the second stays
a:\findramd
if errorlevel 1 goto done
rem a:\findramd again
:done
