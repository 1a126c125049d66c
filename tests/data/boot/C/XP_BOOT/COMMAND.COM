Made-up COMMAND.COM fixture: no real program.
