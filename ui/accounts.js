// Accounts and the account button: filled by the accounts work.
