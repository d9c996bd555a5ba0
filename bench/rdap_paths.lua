-- wrk script: GET /domain/<name> for the names given after "--", in turn.
local paths = {}
init = function(args)
  for i, name in ipairs(args) do paths[i] = "/domain/" .. name end
end
local n = 0
request = function()
  n = n % #paths + 1
  return wrk.format("GET", paths[n])
end
